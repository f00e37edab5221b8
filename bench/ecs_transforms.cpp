// Transform update cost of the entity-component scene with 100,000 entities in a three-level
// hierarchy under the root (100 groups of 10 sub-groups of 99 leaves, plus the groups' own nodes):
//  - full: every transform marked dirty (one mark at the root), then the system's update;
//  - 1% dirty: 1,000 randomly chosen entities get a new local position, then the update.
// Marking and the update are timed apart; the median and the minimum over the frames are printed.
//
//   bench_ecs_transforms [frames]
#include "ecs/Scene.h"
#include "ecs/Transform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

struct Stats {
    std::vector<double> samples;
    void print(const char* what) {
        std::sort(samples.begin(), samples.end());
        std::printf("  %-34s median %9.1f us   min %9.1f us\n", what, samples[samples.size() / 2], samples.front());
    }
};

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    mwScene::Scene scene(nullptr, nullptr);
    std::vector<mwScene::Entity*> entities;
    std::vector<mwScene::Transform*> transforms; // held as components hold theirs: no look-up per write
    entities.reserve(100000);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(-10.0f, 10.0f);

    const auto place = [&](mwScene::Entity* e) {
        mwScene::Transform* t = e->getTransform();
        t->setLocalPosition({pos(rng), pos(rng), pos(rng)});
        t->rotate(pos(rng), {0, 1, 0});
        entities.push_back(e);
        transforms.push_back(t);
    };
    while (entities.size() < 100000) {
        mwScene::Entity* group = scene.addEntity(true);
        place(group);
        for (int s = 0; s < 10 && entities.size() < 100000; ++s) {
            mwScene::Entity* sub = scene.addEntity(false);
            sub->getTransform()->setParent(group);
            place(sub);
            for (int l = 0; l < 99 && entities.size() < 100000; ++l) {
                mwScene::Entity* leaf = scene.addEntity(false);
                leaf->getTransform()->setParent(sub);
                place(leaf);
            }
        }
    }
    mwScene::TransformSystem* system = scene._getTransformSystem();
    system->update(0, 0);
    std::printf("%zu entities, %u transform records, capacity %zu\n", entities.size(), system->getCount(),
                system->getCapacity());

    Stats fullMark, fullUpdate, partMark, partUpdate;
    std::uniform_int_distribution<size_t> pick(0, entities.size() - 1);
    for (int f = 0; f < frames; ++f) {
        const auto t0 = Clock::now();
        scene.getRoot()->getTransform()->setDirty();
        const auto t1 = Clock::now();
        system->update(0, 0);
        const auto t2 = Clock::now();
        fullMark.samples.push_back(microseconds(t0, t1));
        fullUpdate.samples.push_back(microseconds(t1, t2));

        const auto t3 = Clock::now();
        for (int i = 0; i < 1000; ++i) {
            transforms[pick(rng)]->setLocalPosition({pos(rng), pos(rng), pos(rng)});
        }
        const auto t4 = Clock::now();
        system->update(0, 0);
        const auto t5 = Clock::now();
        partMark.samples.push_back(microseconds(t3, t4));
        partUpdate.samples.push_back(microseconds(t4, t5));
    }
    std::printf("full (all 100,000 dirty), %d frames:\n", frames);
    fullMark.print("mark from the root");
    fullUpdate.print("update");
    std::printf("1%% dirty (1,000 random local positions), %d frames:\n", frames);
    partMark.print("set 1,000 positions (marking)");
    partUpdate.print("update");
    return 0;
}
