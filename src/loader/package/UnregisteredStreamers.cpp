/*
 * Turns the bytes of package resources into zones, scene groups, samplers, meshes and plain byte
 * buffers. Zones, samplers and meshes are read from one stream over the whole resource, while
 * groups and byte buffers are filled block by block. The object made travels in request.data from
 * the first calls to ReleaseData, and a refused resource leaves null there. Zones and groups also
 * take a loader reference on the loaded resources they name and give it back at release; samplers
 * and meshes are kept alive by held_ until then.
 */
#include "src/loader/package/UnregisteredStreamers.h"

#include "mwRenderer/src/RenderResourceManager.h"
#include "mwRenderer/src/ResourcePool.h"
#include "src/loader/AssetLoaderTables.h"
#include "src/loader/LoaderLog.h"
#include "src/loader/SceneLoader.h"
#include "src/loader/package/ResourceLoader.h"
#include "src/scenario/AnimationChannel.h"
#include "src/scenario/Object.h"
#include "src/scenario/SceneEvent.h"

#include <cstdio>
#include <cstring>

namespace NorvaneEngine::Loader {

namespace {

void progress(const char* text) {
    std::puts(text);
}

// Null when the request has no loader, the loader no context or the context no manager. The
// callers then return without an object and without a log line.
mwRenderer::RenderResourceManager* managerOf(const PackageRequest& request) {
    const StreamerContext* context = request.loader != nullptr ? request.loader->context() : nullptr;
    return context != nullptr ? context->resourceManager : nullptr;
}

// Front-to-back reads of records from bytes in memory; a read that does not fit fails and takes nothing.
class Cursor {
public:
    Cursor(const char* bytes, size_t size) : bytes_(bytes), left_(size) {}

    // Divides instead of multiplying, so a huge count cannot overflow. With 10 bytes left and
    // 4-byte records, 10 / 4 gives 2: two records fit, three do not.
    bool fits(uint64_t count, uint64_t size) const { return size == 0 || count <= left_ / size; }
    bool read(void* destination, uint64_t size) {
        if (size > left_) {
            return false;
        }
        if (size == 0) {
            return true; // an empty list has no storage to copy to
        }
        std::memcpy(destination, bytes_, size);
        bytes_ += size;
        left_ -= size;
        return true;
    }
    // Copies raw bytes over the value, so T must be trivially copyable and laid out exactly as the
    // record is stored.
    template <class T> bool read(T& value) { return read(&value, sizeof(T)); }
    // `count` records of `size` bytes each into a list of T (sizeof(T) == size).
    template <class T> bool readList(int64_t count, std::vector<T>& list) {
        // Checked before the resize, so a count larger than the remaining bytes is refused instead
        // of causing a huge allocation.
        if (count < 0 || !fits(uint64_t(count), sizeof(T))) {
            return false;
        }
        list.resize(static_cast<size_t>(count));
        return read(list.data(), uint64_t(count) * sizeof(T));
    }
    size_t left() const { return left_; }

private:
    const char* bytes_;
    size_t left_;
};

// Only logs. The caller still has to free what it made and leave request.data null.
bool refuse(const PackageRequest& request, const char* what, const char* why) {
    mw::loaderLog(mwCommon::Logger::Error, "%s resource %d (\"%s\") is refused: %s", what, request.id,
                  request.name != nullptr ? request.name : "", why);
    return false;
}

// A reference of the resource's own on the loaded resource whose object is `object`; its id, or -1
// (nothing held) when no loaded resource has that object.
int32_t holdLoaded(const PackageRequest& request, void* object) {
    if (request.loader == nullptr || object == nullptr) {
        return -1;
    }
    const int32_t id = request.loader->getResource(object);
    if (id != -1) {
        request.loader->blockingLoad(id); // loaded: one more reference
    }
    return id;
}

} // namespace

void ObjectIds::record(const void* object, uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace keeps an id that is already there, so repeated GetData calls change nothing. An
    // address must be forgotten before another object at the same address can be recorded.
    ids_.emplace(object, id);
}

void ObjectIds::forget(const void* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.erase(object);
}

// Returns a copy, so the caller can walk it without the lock; later changes do not show in it.
std::unordered_map<const void*, uint32_t> ObjectIds::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
}

// ---- scene zone ---------------------------------------------------------------------------------

Scene2Streamer::zone::~zone() {
    // Frames and channels were made with pointers to the node objects, so they go before the
    // objects. Null entries in pairLists are harmless to delete. The references in
    // heldDependencies are not given back here, because that needs the loader; ReleaseData does it
    // first.
    for (Scene::SceneFrame* frame : frames) {
        delete frame;
    }
    for (Scene::AnimationChannel* channel : channels) {
        delete channel;
    }
    for (auto* list : pairLists) {
        delete list;
    }
    for (Scene::Object* object : objects) {
        delete object;
    }
}

void Scene2Streamer::BeginStream(const PackageRequest& request) {
    // Made before any byte is read, so that ReceiveStream has a zone to fill. request.data is
    // mutable, which lets a const request carry it on to the later calls.
    request.data = new zone();
    progress("begin data called");
}

namespace {

// The zone's records, in stream order; false (nothing more read) at the first that does not fit.
bool readZone(Scene2Streamer::zone& z, Cursor& c, const char*& why) {
    // The counts are, by index: 0 lights, 1 cameras, 2 nodes, 3 and 4 the two dependency lists, 5
    // timeline frames, 6 keyframe channels, 7 pair lists. The last three sections are stored in
    // the reverse of their index order: pair lists, then channels, then frames.
    std::array<int32_t, 8> counts{};
    if (!c.read(counts)) {
        why = "the 32-byte header does not fit";
        return false;
    }
    for (int32_t count : counts) {
        // readList would refuse a negative count by itself, but the loops over counts 5 to 7 would
        // just run zero times and accept it.
        if (count < 0) {
            why = "a count of the header is negative";
            return false;
        }
    }
    std::vector<uint64_t> first, second;
    // The reason is set before each section is tried, so an early return already carries the right
    // text.
    why = "the lights, cameras, nodes or dependency lists do not fit";
    if (!c.readList(counts[0], z.lights) || !c.readList(counts[1], z.cameras) ||
        !c.readList(counts[2], z.nodes) || !c.readList(counts[3], first) || !c.readList(counts[4], second)) {
        return false;
    }
    // The stored words are used as addresses of objects already loaded. Nothing here reads through
    // them; ReceiveStream hands them to holdLoaded, which asks the loader for the resource behind
    // each one.
    for (uint64_t address : first) {
        z.firstDependencies.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
    }
    for (uint64_t address : second) {
        z.secondDependencies.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
    }

    why = "a pair list does not fit";
    for (int32_t i = 0; i < counts[7]; ++i) {
        struct {
            uint32_t unused;
            int32_t n;
        } head;
        if (!c.read(head)) {
            return false;
        }
        // A count of zero or below has no pairs after it. The null entry keeps the following lists
        // at their own index.
        if (head.n < 1) {
            z.pairLists.push_back(nullptr);
            continue;
        }
        std::vector<std::array<uint32_t, 2>> stored;
        if (!c.readList(head.n, stored)) {
            return false;
        }
        auto* list = new std::vector<std::pair<uint32_t, uint32_t>>();
        list->reserve(stored.size());
        for (const auto& words : stored) {
            list->push_back({words[1], words[0]}); // each pair is stored second word first
        }
        z.pairLists.push_back(list);
    }

    why = "a keyframe channel does not fit or has a negative key count";
    for (int32_t i = 0; i < counts[6]; ++i) {
        struct {
            int32_t node, translations, scales, rotations;
        } head;
        if (!c.read(head)) {
            return false;
        }
        mw::QarAnimationChannel channel;
        // A node of -1 becomes the largest 64-bit value, which objectOf in EndStream finds out of
        // range, so the channel is left out there.
        channel.head.nodeIndex = static_cast<uint64_t>(int64_t(head.node)); // widened with its sign
        // The keys are not stored in the order of their counts: the head gives translations,
        // scales, rotations, but the rotation keys come before the scale keys. A head of {5, 2, 1,
        // 3} means node 5 with 2 translation keys, then 3 rotation keys, then 1 scale key.
        if (!c.readList(head.translations, channel.translationKeys) ||
            !c.readList(head.rotations, channel.rotationKeys) ||
            !c.readList(head.scales, channel.scaleKeys)) {
            return false;
        }
        z.channelRecords.push_back(std::move(channel));
    }

    why = "a timeline frame does not fit or has a negative event count";
    for (int32_t i = 0; i < counts[5]; ++i) {
        std::array<int32_t, 6> head{};
        if (!c.read(head)) {
            return false;
        }
        std::vector<mw::TimelineEventBlock> events;
        // Of the six words in a frame's head only the third, the event count, is used; the others
        // are read to keep the position right.
        if (!c.readList(head[2], events)) {
            return false;
        }
        // Kept as raw records for now, since an event needs its node's object and those are made
        // in EndStream.
        z.frameRecords.push_back(std::move(events));
    }
    return true;
}

} // namespace

void Scene2Streamer::ReceiveStream(const PackageRequest& request, std::istream& stream) {
    auto* z = static_cast<zone*>(request.data);
    if (z != nullptr) {
        // The bytes may lie in this vector, so it has to outlive the cursor that reads them.
        std::vector<char> storage;
        const auto [bytes, size] = streamBytes(stream, storage);
        Cursor cursor(bytes, size);
        const char* why = "";
        if (!readZone(*z, cursor, why)) {
            refuse(request, "zone", why);
            // The half-filled zone goes as a whole. References are taken only after a full read,
            // so there are none to give back, and the null tells EndStream to do nothing.
            delete z;
            request.data = nullptr;
        } else {
            // An address that occurs twice takes two references and its id is pushed twice, so the
            // release stays balanced. Addresses without a loaded resource are passed over
            // silently.
            for (const std::vector<void*>* list : {&z->firstDependencies, &z->secondDependencies}) {
                for (void* address : *list) {
                    if (const int32_t id = holdLoaded(request, address); id != -1) {
                        z->heldDependencies.push_back(id);
                    }
                }
            }
        }
    }
    progress("receive block");
}

// The node objects first, so that events and channels name the objects made for their nodes.
void Scene2Streamer::EndStream(const PackageRequest& request) {
    auto* z = static_cast<zone*>(request.data);
    if (z != nullptr) {
        z->objects.reserve(z->nodes.size());
        for (size_t n = 0; n < z->nodes.size(); ++n) {
            // One object per node at the node's own index, which is what objectOf relies on.
            z->objects.push_back(new Scene::Object(Scene::Object::TypePlain));
        }
        auto objectOf = [&](uint64_t node) { return node < z->objects.size() ? z->objects[node] : nullptr; };
        for (size_t f = 0; f < z->frameRecords.size(); ++f) {
            auto* frame = new Scene::SceneFrame();
            // Added before its events are looked at, so a frame whose events are all left out
            // still keeps its place in the list.
            z->frames.push_back(frame);
            for (const mw::TimelineEventBlock& record : z->frameRecords[f]) {
                // Types beyond the last one handled are skipped without a log line.
                if (record.type > mw::TimelineEventBlock::Visibility) {
                    continue;
                }
                Scene::Object* target = objectOf(record.nodeIndex);
                if (target == nullptr) {
                    mw::loaderLog(
                        mwCommon::Logger::Warning,
                        "zone resource %d: frame %zu: an event names node %u of %zu; it is left out",
                        request.id, f, record.nodeIndex, z->objects.size());
                    continue;
                }
                if (Scene::TimelineEvent* event = makeTimelineEvent(record, target, f)) {
                    frame->addEvent(event);
                }
            }
        }
        for (const mw::QarAnimationChannel& record : z->channelRecords) {
            Scene::Object* target = objectOf(record.head.nodeIndex);
            if (target == nullptr) {
                mw::loaderLog(
                    mwCommon::Logger::Warning,
                    "zone resource %d: a keyframe channel names a node outside the %zu; it is left out",
                    request.id, z->objects.size());
                continue;
            }
            z->channels.push_back(makeAnimationChannel(record, target));
        }
        // The raw records are spent once the frames and channels have been built from them.
        z->frameRecords.clear();
        z->channelRecords.clear();
    }
    progress("end block");
}

void* Scene2Streamer::GetData(const PackageRequest& request) {
    progress("get data called");
    return request.data;
}

void Scene2Streamer::ReleaseData(const PackageRequest& request) {
    auto* z = static_cast<zone*>(request.data);
    if (z != nullptr && request.loader != nullptr) {
        // One entry per reference taken in ReceiveStream, so each is given back exactly once. This
        // comes before the delete, which destroys the list.
        for (int32_t id : z->heldDependencies) {
            request.loader->blockingRelease(id);
        }
    }
    delete z;
}

// ---- scene group --------------------------------------------------------------------------------

int SceneGroupStreamer::Begin(const PackageRequest& request) {
    // Entries are parsed as the blocks arrive, so the whole resource is never gathered. Blocks
    // must therefore come front to back: `partial` joins the end of one block to the start of the
    // next.
    request.data = new Group();
    progress("begin data called");
    return 0;
}

int SceneGroupStreamer::ReceiveBlock(const PackageRequest& request) {
    auto* group = static_cast<Group*>(request.data);
    if (group != nullptr && request.block != nullptr && request.length > 0) {
        const char* bytes = request.block;
        size_t left = static_cast<size_t>(request.length);
        // Offset 0 marks the first block, the only one that starts with the entry count.
        if (request.offset == 0) {
            if (left < sizeof(int32_t)) {
                refuse(request, "scene group", "the entry count does not fit in the first block");
                left = 0;
            } else {
                std::memcpy(&group->count, bytes, sizeof(int32_t));
                // A negative count becomes zero, which gives an empty group and keeps the later
                // casts to size_t valid.
                group->count = std::max(group->count, 0);
                // No more entries than the resource can hold.
                const uint64_t fit = (uint64_t(request.size) - sizeof(int32_t)) / sizeof(Entry);
                // Only the reservation is capped. The count itself stays, so one that promises
                // more entries than were delivered is caught in End.
                group->entries.reserve(static_cast<size_t>(std::min<uint64_t>(uint64_t(group->count), fit)));
                bytes += sizeof(int32_t);
                left -= sizeof(int32_t);
            }
        }
        // Entries run on across blocks; the start of one cut by a block's end waits for the next block.
        while (left > 0 && group->entries.size() < size_t(group->count)) {
            // If a block ended 6 bytes into an entry, `want` is sizeof(Entry) - 6, and the next
            // block first supplies just that rest. `partial` is emptied whenever it is full, so
            // `want` is at least 1 and the loop always advances. Bytes after the last counted
            // entry are ignored.
            const size_t want = sizeof(Entry) - group->partial.size();
            const size_t take = std::min(want, left);
            group->partial.insert(group->partial.end(), bytes, bytes + take);
            bytes += take;
            left -= take;
            if (group->partial.size() == sizeof(Entry)) {
                Entry entry;
                std::memcpy(&entry, group->partial.data(), sizeof(Entry));
                group->entries.push_back(entry);
                group->partial.clear();
            }
        }
    }
    progress("receive block");
    return 0;
}

int SceneGroupStreamer::End(const PackageRequest& request) {
    if (auto* group = static_cast<Group*>(request.data)) {
        group->partial.clear();
        // Tested before any reference is taken, so a group that is cut short can simply be
        // deleted.
        if (group->entries.size() < size_t(group->count)) {
            refuse(request, "scene group", "it ends before its last entry");
            delete group;
            request.data = nullptr;
        } else if (request.loader != nullptr) {
            // The entry's id must be the resource the loader put at its address; another id is not the
            // entry's to hold or release.
            size_t foreign = 0;
            for (const Entry& entry : group->entries) {
                // An entry without an object stays in the list but holds nothing and is not
                // counted as foreign.
                if (entry.object == 0) {
                    continue;
                }
                void* object = reinterpret_cast<void*>(static_cast<uintptr_t>(entry.object));
                const int32_t id = static_cast<int32_t>(entry.id);
                if (request.loader->getResource(id) != object) {
                    ++foreign;
                    continue;
                }
                // The resource is already loaded, so this adds one reference. Its id is noted so
                // that ReleaseData gives back these references and no others.
                request.loader->blockingLoad(id);
                group->heldDependencies.push_back(id);
            }
            if (foreign != 0) {
                mw::loaderLog(mwCommon::Logger::Warning,
                              "scene group resource %d: %zu entries name a resource id that is not loaded "
                              "with the entry's object; they hold no reference",
                              request.id, foreign);
            }
        }
    }
    progress("end block");
    return 0;
}

void* SceneGroupStreamer::GetData(const PackageRequest& request) {
    progress("get data called");
    return request.data;
}

void SceneGroupStreamer::ReleaseData(const PackageRequest& request) {
    auto* group = static_cast<Group*>(request.data);
    if (group != nullptr && request.loader != nullptr) {
        for (int32_t id : group->heldDependencies) {
            request.loader->release(id); // the last reference goes on the loader's thread
        }
    }
    delete group;
}

// ---- sampler ------------------------------------------------------------------------------------

void SamplerStreamer::ReceiveStream(const PackageRequest& request, std::istream& stream) {
    mwRenderer::RenderResourceManager* manager = managerOf(request);
    mw::SamplerBlock block;
    // Read before the manager is tested, so a short record is logged even when there is no manager
    // to make a sampler.
    if (!stream.read(reinterpret_cast<char*>(&block), sizeof(block))) {
        refuse(request, "sampler", "it holds fewer than the 56 bytes of a sampler record");
        return;
    }
    if (manager == nullptr) {
        return;
    }
    const mwGfx::MwSamplerParams params = mw::samplerParamsOf(block);
    mwRenderer::SharedPtr<mwRenderer::Sampler> sampler = manager->createSampler(&params);
    if (!sampler) {
        return;
    }
    request.data = sampler.get();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied before hold() below moves the reference away. The bare pointer in request.data
        // stays valid because held_ owns a reference until ReleaseData.
        newest_ = sampler;
    }
    held_.hold(std::move(sampler));
}

void* SamplerStreamer::GetData(const PackageRequest& request) {
    if (request.data != nullptr) {
        // The id is recorded when the object is handed out, under the same address that
        // ReleaseData forgets.
        sampler_ids.record(request.data, static_cast<mwRenderer::Sampler*>(request.data)->getId());
    }
    return request.data;
}

void SamplerStreamer::ReleaseData(const PackageRequest& request) {
    // Forget comes before drop. Once the reference is gone the sampler may be destroyed and its
    // address reused, and a late forget could then remove the new object's id.
    sampler_ids.forget(request.data);
    held_.drop(request.data);
}

// ---- mesh ---------------------------------------------------------------------------------------

void MeshStreamer::BeginStream(const PackageRequest&) {
    progress("begin data called");
}

void MeshStreamer::EndStream(const PackageRequest&) {
    progress("end block");
}

// Each mesh brings a vertex layout, which is appended to the shared table t_mdescs, and then names
// by index the layout it really uses, possibly one from an earlier mesh. The result therefore
// depends on the order in which meshes are read through this streamer.
void MeshStreamer::ReceiveStream(const PackageRequest& request, std::istream& stream) {
    std::vector<char> storage;
    const auto [bytes, size] = streamBytes(stream, storage);
    Cursor c(bytes, size);
    mw::VertexDescriptorBlock descriptor;
    std::vector<uint32_t> ownFormats;
    // The attribute limit is checked before the layout enters the table, so a layout taken from it
    // later is short enough for the indexing of kQarAttributeSemantics below.
    if (!c.read(descriptor) || descriptor.attributeCount > mw::kQarMaxVertexAttributes ||
        !c.readList(descriptor.attributeCount, ownFormats)) {
        refuse(request, "mesh", "its vertex layout (at most 7 attributes) does not fit");
        return;
    }
    mw::MeshDataBlock mesh;
    // The outcome is kept and acted on only after the layout has been added. A mesh refused for
    // its record, or for a later reason, still fills its slot, so the indices of later meshes keep
    // their meaning.
    const bool meshFits = c.read(mesh);
    std::vector<uint32_t> formats;
    size_t layoutCount = 0;
    bool layoutFound = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        t_mdescs.push_back({descriptor.blockSize, ownFormats});
        layoutCount = t_mdescs.size();
        // Compared with the count after the push, so a mesh may name its own layout: with two
        // layouts read before, its own has index 2, which is below 3. The formats are copied under
        // the lock because another load's push_back may move the table.
        if (meshFits && mesh.vertexLayoutIndex < layoutCount) {
            formats = t_mdescs[mesh.vertexLayoutIndex].formats;
            layoutFound = true;
        }
    }
    if (!meshFits) {
        refuse(request, "mesh", "its mesh record does not fit");
        return;
    }
    if (!layoutFound) {
        char why[160];
        std::snprintf(why, sizeof(why), "its vertexLayoutIndex %u is not below the %zu vertex layouts read so far",
                      mesh.vertexLayoutIndex, layoutCount);
        refuse(request, "mesh", why);
        return;
    }
    const uint32_t attributeCount = static_cast<uint32_t>(formats.size());
    // The result is the position of the first format that does not suit a vertex, or
    // attributeCount when all do.
    if (const uint32_t a = mw::qarFirstNonVertexFormat(formats.data(), attributeCount); a != attributeCount) {
        char why[160];
        std::snprintf(why, sizeof(why),
                      "attribute %u of its vertex layout has format %u, which no vertex attribute has", a,
                      formats[a]);
        refuse(request, "mesh", why);
        return;
    }
    const uint64_t stride = mw::qarVertexStride(formats.data(), attributeCount);
    // Vertices are stored as 32-bit words, so the stride must be whole words. A stride below 4
    // would also make the division by stride / 4 below a division by zero.
    if (stride < 4 || stride % 4 != 0) {
        refuse(request, "mesh", "its vertex stride is not a positive multiple of 4 bytes");
        return;
    }
    std::vector<uint32_t> vertexWords, indices;
    if (!c.readList(mesh.vertexWordCount, vertexWords) || !c.readList(mesh.indexCount, indices)) {
        refuse(request, "mesh", "its vertices or indices do not fit");
        return;
    }
    // Meshes are drawn as triangle lists.
    if (indices.size() % 3 != 0) {
        refuse(request, "mesh", "its index count is not a whole number of triangles");
        return;
    }
    // With a stride of 32 bytes a vertex takes 8 words, so 24 words make 3 vertices and the valid
    // indices are 0 to 2. The division rounds down: 26 words also count as 3.
    const uint64_t vertexCount = vertexWords.size() / (stride / 4);
    for (uint32_t index : indices) {
        // Without vertices any index is refused; a mesh without indices passes.
        if (index >= vertexCount) {
            refuse(request, "mesh", "an index is not below the vertex count");
            return;
        }
    }
    mwRenderer::RenderResourceManager* manager = managerOf(request);
    // All checks of the bytes come first, so a malformed mesh is logged even when there is no
    // manager.
    if (manager == nullptr) {
        return;
    }
    std::vector<mwRenderer::VertexAttribute> attributes(attributeCount);
    for (uint32_t i = 0; i < attributeCount; ++i) {
        // The resource stores formats only; what an attribute means follows from its position. The
        // cast relies on the format check above.
        attributes[i] = {static_cast<mwGfx::MwFormat>(formats[i]), mw::kQarAttributeSemantics[i]};
    }
    // Points into `attributes`, which must stay unchanged until initialize has used it.
    const mwRenderer::VertexBufferLayout layout{attributes.data(), attributeCount};
    mwRenderer::ResourcePool* pool = manager->createResourcePool(true);
    mwRenderer::SharedPtr<mwRenderer::Mesh> made = manager->createMesh();
    // The order matters: initialize places the mesh's buffers in the pool, allocate gives the pool
    // its memory, and only then can data be uploaded.
    made->initialize(pool, &layout, 1, mwGfx::MW_FORMAT_R32_UINT, 3, vertexCount, indices.size(),
                     mwGfx::MW_BUFFER_USAGE_UPLOAD, mwGfx::MW_BUFFER_USAGE_UPLOAD);
    if (!pool->allocate()) {
        refuse(request, "mesh", "it got no GPU memory"); // the mesh and its pool go with `made`
        return;
    }
    const auto& sphere = mesh.boundingSphere;
    made->setBoundingSphere(glm::vec4(sphere[0], sphere[1], sphere[2], sphere[3]));
    // An empty list counts as uploaded, so the upload calls are never made with no data.
    if (!(indices.empty() || made->uploadIndexData(indices.data(), mwRenderer::Mesh::kWholeBuffer, 0)) ||
        !(vertexCount == 0 ||
          made->uploadVertexData(0, vertexWords.data(), mwRenderer::Mesh::kWholeBuffer, 0))) {
        refuse(request, "mesh", "its vertices or indices could not be uploaded to the GPU");
        return;
    }
    // Set only after both uploads, so each refusal above leaves the request without an object and
    // `made` drops the mesh on return.
    request.data = made.get();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        newest_ = made;
    }
    held_.hold(std::move(made));
}

void* MeshStreamer::GetData(const PackageRequest& request) {
    progress("get data called");
    if (request.data != nullptr) {
        mesh_ids.record(request.data, static_cast<mwRenderer::Mesh*>(request.data)->getId());
    }
    return request.data;
}

void MeshStreamer::ReleaseData(const PackageRequest& request) {
    // As with samplers, the id goes before the reference, while the address still belongs to this
    // mesh.
    mesh_ids.forget(request.data);
    held_.drop(request.data);
}

size_t MeshStreamer::vertexLayoutCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return t_mdescs.size();
}

// ---- script buffer ------------------------------------------------------------------------------

int LuaStreamer::Begin(const PackageRequest& request) {
    // For an empty resource the vector starts with one byte, set to 0, and is then shrunk to size
    // 0. Shrinking keeps the storage, so data() stays non-null while size() is 0. For other sizes
    // the resize changes nothing. No terminator follows the bytes, so users must go by size().
    auto* buffer = new std::vector<char>(std::max<uint32_t>(request.size, 1));
    (*buffer)[0] = 0;
    buffer->resize(request.size);
    request.data = buffer;
    progress("begin data called");
    return 0;
}

int LuaStreamer::ReceiveBlock(const PackageRequest& request) {
    auto* buffer = static_cast<std::vector<char>*>(request.data);
    // The room left is found by subtraction, so the sum of offset and length cannot overflow. In a
    // buffer of 10 bytes, a block at offset 8 with length 3 exceeds the 2 left and is dropped
    // whole. Each block goes to its own offset, so their order does not matter, and bytes not
    // delivered stay 0.
    if (buffer != nullptr && request.block != nullptr && request.offset >= 0 && request.length > 0 &&
        uint64_t(request.offset) <= buffer->size() &&
        uint64_t(request.length) <= buffer->size() - uint64_t(request.offset)) {
        std::memcpy(buffer->data() + request.offset, request.block, static_cast<size_t>(request.length));
    }
    progress("receive block");
    return 0;
}

int LuaStreamer::End(const PackageRequest&) {
    progress("end block");
    return 0;
}

void* LuaStreamer::GetData(const PackageRequest& request) {
    progress("get data called");
    // The object is the std::vector<char> itself, not a pointer to its bytes.
    return request.data;
}

void LuaStreamer::ReleaseData(const PackageRequest& request) {
    // Must be cast to the very type Begin made, since request.data carries no type.
    delete static_cast<std::vector<char>*>(request.data);
}

} // namespace NorvaneEngine::Loader
