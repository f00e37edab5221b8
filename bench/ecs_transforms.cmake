# Transform update cost of the entity-component scene for 100,000 entities, all dirty and 1% dirty.
mw_bench(ecs_transforms DEPS mw_ecs)
