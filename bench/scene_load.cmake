# Loading a ~100 MB scene file onto the device against reading the same file's bytes.
mw_bench(scene_load DEPS mw_loader mw_qarwriter mw_renderer mw_gfx)
