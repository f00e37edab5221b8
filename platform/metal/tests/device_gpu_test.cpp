// Device selection, buffers, blits, heaps and the command-buffer life cycle.
#include <algorithm>
#include <atomic>
#include <limits>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/MetalTestSupport.h"
#include "platform/metal/Internal.h"
#include "platform/metal/Layer.h"

using namespace mtl;
using mtltest::device;
using mtltest::queue;

TEST(MetalDevice, EnumeratesAndRejectsMissingIndex) {
    std::vector<DeviceInfo> all = Device::copyAllDevices();
    ASSERT_FALSE(all.empty());
    EXPECT_FALSE(all[0].name.empty());
    std::string error;
    // Valid indices end at size - 1, so the number of devices is the first index that does not
    // exist.
    Ref<Device> none = Device::create(uint32_t(all.size()), &error);
    EXPECT_FALSE(none);
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
    // The tests' shared device is expected to be the first one listed, which the compression test
    // below relies on too.
    EXPECT_EQ(device()->name(), all[0].name);
}

TEST(MetalDevice, ReportsLimitsAndOneQueue) {
    const DeviceLimits& l = device()->limits();
    EXPECT_GE(l.maxThreadsPerThreadgroup.width, 64u);
    EXPECT_GE(l.maxThreadgroupInvocations, 64u);
    EXPECT_GT(l.maxThreadgroupCount.width, 0u);
    // Strictly below the largest signed 32-bit value, so a group count within the limit fits an
    // int.
    EXPECT_LT(l.maxThreadgroupCount.width, 2147483647u);
    Ref<CommandQueue> a = device()->newCommandQueue();
    Ref<CommandQueue> b = device()->newCommandQueue();
    // Both references are live, so the device has to hand out the same queue twice. What happens
    // once the last reference goes is tested in ANewQueueIsMadeWhileTheLastOneIsGoing.
    EXPECT_EQ(a.get(), b.get());
}

TEST(MetalDevice, UnsupportedFormatsGiveNullNotCrash) {
    TextureDescriptor td;
    td.pixelFormat = PixelFormat::Invalid;
    EXPECT_FALSE(device()->newTexture(td));
    // sRGB formats have no storage support on common drivers; whatever the answer, creation agrees with it.
    td.pixelFormat = PixelFormat::RGBA8Unorm_sRGB;
    td.usage = TextureUsageShaderWrite;
    bool ok = device()->supportsTextureFormat(td.pixelFormat, td.usage);
    // The test fixes no answer for the format. It only requires that newTexture returns null
    // exactly when supportsTextureFormat says no.
    EXPECT_EQ(bool(device()->newTexture(td)), ok);
    td.usage = TextureUsageShaderRead;
    // Only the usage and the sample count change here; the descriptor keeps its sRGB format. Four
    // samples must give null, not a texture with fewer.
    td.sampleCount = 4;
    EXPECT_FALSE(device()->newTexture(td));
}

// ETC2 and ASTC textures can be made exactly when the device reports the compression (the query of
// supported compressions reads the same flags); lavapipe has neither, and refusing them must not crash.
TEST(MetalDevice, MobileCompressionsFollowTheDeviceFeatures) {
    const std::vector<DeviceInfo> all = Device::copyAllDevices();
    ASSERT_FALSE(all.empty());
    const DeviceInfo& info = all.front();
    // The flags are read from the first device listed, while the textures are made on the shared
    // one. Were they different devices, the comparisons below would mean nothing.
    ASSERT_EQ(info.name, device()->name());
    struct Case {
        PixelFormat format;
        bool astc;
    };
    const Case cases[] = {
        {PixelFormat::ETC2_RGB8, false},      {PixelFormat::ETC2_RGB8_sRGB, false},
        {PixelFormat::EAC_RGBA8, false},      {PixelFormat::EAC_RGBA8_sRGB, false},
        {PixelFormat::EAC_R11Unorm, false},   {PixelFormat::EAC_R11Snorm, false},
        {PixelFormat::ASTC_4x4_LDR, true},    {PixelFormat::ASTC_6x6_sRGB, true},
        {PixelFormat::ASTC_5x4_LDR, true},    {PixelFormat::ASTC_12x12_sRGB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(uint32_t(c.format));
        // A device may report one family and not the other, so each format is held to the flag of
        // its own family.
        const bool reported = c.astc ? info.textureCompressionAstcLdr : info.textureCompressionEtc2;
        EXPECT_EQ(device()->supportsTextureFormat(c.format, TextureUsageShaderRead), reported);
        TextureDescriptor td;
        td.pixelFormat = c.format;
        // 48 is a multiple of 4, 6 and 12 but not of 5, so ASTC 5x4 also covers a partly filled
        // last block: 48 / 5 rounds up to 10 blocks across.
        td.width = td.height = 48;
        td.usage = TextureUsageShaderRead;
        EXPECT_EQ(bool(device()->newTexture(td)), reported);
    }
}

TEST(MetalBuffer, SharedIsZeroedAndMappedPrivateIsNot) {
    Ref<Buffer> shared = device()->newBuffer(256, ResourceStorageModeShared);
    ASSERT_TRUE(shared);
    ASSERT_NE(shared->contents(), nullptr);
    auto* p = static_cast<uint8_t*>(shared->contents());
    // Other tests count on these zeros, such as BufferToBufferThroughPrivate for the words that
    // its copy leaves alone.
    EXPECT_TRUE(std::all_of(p, p + 256, [](uint8_t b) { return b == 0; }));
    Ref<Buffer> priv = device()->newBuffer(256, ResourceStorageModePrivate);
    ASSERT_TRUE(priv);
    // Private storage has no address for the CPU, so its contents can be reached only through GPU
    // commands such as a blit.
    EXPECT_EQ(priv->contents(), nullptr);
    uint32_t bytes[4] = {1, 2, 3, 4};
    // This overload fills the buffer from the given bytes when it is made, without a blit.
    Ref<Buffer> init = device()->newBuffer(bytes, sizeof bytes, ResourceStorageModeShared);
    EXPECT_EQ(std::memcmp(init->contents(), bytes, sizeof bytes), 0);
}

TEST(MetalBlit, BufferToBufferThroughPrivate) {
    Ref<Buffer> src = device()->newBuffer(1024, ResourceStorageModeShared);
    Ref<Buffer> mid = device()->newBuffer(1024, ResourceStorageModePrivate);
    Ref<Buffer> dst = device()->newBuffer(1024, ResourceStorageModeShared);
    auto* s = static_cast<uint32_t*>(src->contents());
    for (uint32_t i = 0; i < 256; ++i)
        s[i] = i * 7;
    Ref<CommandBuffer> cb = queue()->commandBuffer();
    BlitCommandEncoder* blit = cb->blitCommandEncoder();
    blit->copyFromBuffer(src.get(), 0, mid.get(), 0, 1024);
    // Reads what the copy above has just written, within the same encoder, so the two copies must
    // not overlap in time. Byte 256 is word 64 and 512 bytes are 128 words, so d[0] is 64 * 7 =
    // 448.
    blit->copyFromBuffer(mid.get(), 256, dst.get(), 0, 512); // sub-range lands at its offset only
    blit->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), CommandBufferStatus::Completed);
    auto* d = static_cast<uint32_t*>(dst->contents());
    for (uint32_t i = 0; i < 128; ++i)
        ASSERT_EQ(d[i], (i + 64) * 7) << i;
    // The second half of dst was not a target and keeps the zeros it was made with. A copy that
    // ran too long would show here.
    for (uint32_t i = 128; i < 256; ++i)
        ASSERT_EQ(d[i], 0u) << i;
}

TEST(MetalBlit, BufferToTextureFormats) {
    struct Case {
        PixelFormat format;
        uint32_t w, h;
    };
    const Case cases[] = {
        {PixelFormat::RGBA8Unorm, 8, 4},    {PixelFormat::R32Float, 5, 3},   {PixelFormat::RGBA16Float, 4, 4},
        {PixelFormat::BC7_RGBAUnorm, 8, 8}, {PixelFormat::BC4_RUnorm, 8, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(uint32_t(c.format));
        // Support for block-compressed formats differs between devices, so a missing one is
        // reported and passed over rather than failed.
        if (!device()->supportsTextureFormat(c.format, TextureUsageShaderRead)) {
            std::printf("format %u not supported here; skipped\n", uint32_t(c.format));
            continue;
        }
        // Sizes are counted in blocks, with partial blocks rounded up. BC7 at 8x8 has 2x2 blocks
        // of 16 bytes, giving 32 bytes a row and 64 in total; R32Float at 5x3 has blocks of one
        // texel, giving 20 and 60.
        uint32_t dim = pixelFormatBlockDim(c.format), bb = pixelFormatBlockBytes(c.format);
        uint32_t bw = (c.w + dim - 1) / dim, bh = (c.h + dim - 1) / dim;
        uint64_t row = uint64_t(bw) * bb, bytes = row * bh;
        Ref<Buffer> src = device()->newBuffer(bytes, ResourceStorageModeShared);
        auto* p = static_cast<uint8_t*>(src->contents());
        // The bytes are arbitrary bit patterns for the float formats too, since a copy has to move
        // them without converting anything.
        for (uint64_t i = 0; i < bytes; ++i)
            p[i] = uint8_t(i * 13 + 1);
        TextureDescriptor td;
        td.pixelFormat = c.format;
        td.width = c.w;
        td.height = c.h;
        Ref<Texture> tex = device()->newTexture(td);
        ASSERT_TRUE(tex);
        Ref<CommandBuffer> cb = queue()->commandBuffer();
        BlitCommandEncoder* blit = cb->blitCommandEncoder();
        blit->copyFromBuffer(src.get(), 0, row, bytes, {c.w, c.h, 1}, tex.get(), 0, 0, {0, 0, 0});
        blit->endEncoding();
        cb->commit();
        std::vector<uint8_t> back = mtltest::readTexture(tex.get());
        // The read-back has to be tightly packed, without row padding, or the sizes would differ
        // and memcmp would compare the wrong bytes.
        ASSERT_EQ(back.size(), bytes);
        EXPECT_EQ(std::memcmp(back.data(), p, bytes), 0);
    }
}

TEST(MetalHeap, PlacementAndAvailableSize) {
    SizeAndAlign b = device()->heapBufferSizeAndAlign(1000, ResourceStorageModePrivate);
    EXPECT_GE(b.size, 1000u);
    EXPECT_GT(b.align, 0u);
    TextureDescriptor td;
    td.width = 16;
    td.height = 16;
    td.usage = TextureUsageShaderRead | TextureUsageRenderTarget;
    SizeAndAlign t = device()->heapTextureSizeAndAlign(td);
    EXPECT_GE(t.size, 16u * 16u * 4u);
    // The larger alignment is used for the whole layout, so that either resource can be placed
    // first.
    uint64_t align = std::max(b.align, t.align);
    // Both sizes plus two alignments of slack, rounded up to a multiple of the alignment. With two
    // sizes of 1024 and an alignment of 256: 2048 + 512 + 255 = 2815, which rounds down to 2560.
    uint64_t size = (b.size + t.size + 2 * align + align - 1) / align * align;
    HeapDescriptor hd;
    hd.size = size;
    Ref<Heap> heap = device()->newHeap(hd);
    ASSERT_TRUE(heap);
    // An empty heap offers all of its size. This holds exactly because the size was rounded to the
    // alignment asked about.
    EXPECT_EQ(heap->maxAvailableSizeWithAlignment(align), size);
    Ref<Buffer> buf = heap->newBuffer(1000, ResourceStorageModePrivate);
    ASSERT_TRUE(buf);
    EXPECT_EQ(buf->heap(), heap.get());
    // At most, not exactly: aligning the next resource may cost some bytes on top of the buffer.
    EXPECT_LE(heap->maxAvailableSizeWithAlignment(align), size - b.size);
    Ref<Texture> tex = heap->newTexture(td);
    ASSERT_TRUE(tex);
    // The heap is now too full for another texture of that size.
    while (heap->maxAvailableSizeWithAlignment(t.align) >= t.size)
        ASSERT_TRUE(heap->newBuffer(t.size, 0));
    // The loop above drops each filler buffer at once, so it can end only if the heap does not
    // take the space of a released resource back.
    EXPECT_FALSE(heap->newTexture(td));
    // A placed texture works like any other.
    mtltest::readTexture(tex.get());
    // The call returns the state the heap was in before, and a new heap starts as NonVolatile.
    EXPECT_EQ(heap->setPurgeableState(PurgeableState::Empty), PurgeableState::NonVolatile);
}

TEST(MetalCommandBuffer, ReverseCommitRunsInEnqueueOrder) {
    // first writes 1 then second writes 2 into the same word: enqueue order must win over commit order.
    Ref<Buffer> one = device()->newBuffer(4, ResourceStorageModeShared);
    Ref<Buffer> two = device()->newBuffer(4, ResourceStorageModeShared);
    Ref<Buffer> dst = device()->newBuffer(4, ResourceStorageModeShared);
    *static_cast<uint32_t*>(one->contents()) = 1;
    *static_cast<uint32_t*>(two->contents()) = 2;
    for (int round = 0; round < 5; ++round) {
        Ref<CommandBuffer> first = queue()->commandBuffer();
        Ref<CommandBuffer> second = queue()->commandBuffer();
        first->enqueue();
        second->enqueue();
        // The second buffer is encoded first as well, so neither encoding order nor commit order
        // matches the order expected.
        BlitCommandEncoder* b = second->blitCommandEncoder();
        b->copyFromBuffer(two.get(), 0, dst.get(), 0, 4);
        b->endEncoding();
        b = first->blitCommandEncoder();
        b->copyFromBuffer(one.get(), 0, dst.get(), 0, 4);
        b->endEncoding();
        // The handlers hold these by reference and may run on another thread. Hence the lock, and
        // hence the waits for both buffers before order is read and goes out of scope.
        std::vector<int> order;
        std::mutex m;
        first->addCompletedHandler([&](CommandBuffer*) {
            std::lock_guard<std::mutex> l(m);
            order.push_back(1);
        });
        second->addCompletedHandler([&](CommandBuffer*) {
            std::lock_guard<std::mutex> l(m);
            order.push_back(2);
        });
        second->commit();
        // Gives a queue that wrongly submits at once the time to do so; without the pause the
        // status check could pass by luck.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(second->status(), CommandBufferStatus::Committed); // held behind the uncommitted first
        first->commit();
        second->waitUntilCompleted();
        // Handlers have run by the time a wait returns, so after both waits order is complete and
        // no longer changes.
        first->waitUntilCompleted();
        EXPECT_EQ(*static_cast<uint32_t*>(dst->contents()), 2u);
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
    }
}

TEST(MetalCommandBuffer, ConcurrentCommitsFromWorkers) {
    constexpr int kThreads = 4, kEach = 20;
    std::atomic<int> completed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                Ref<CommandBuffer> cb = queue()->commandBuffer();
                // Counts only buffers that ended as Completed, so a failed one shows as a
                // shortfall in the total.
                cb->addCompletedHandler([&](CommandBuffer* c) {
                    if (c->status() == CommandBufferStatus::Completed)
                        completed.fetch_add(1);
                });
                // The worker's reference goes at the end of this iteration without a wait, so the
                // committed buffer has to stay alive by other means until its handler has run.
                cb->commit();
            }
        });
    for (auto& w : workers)
        w.join();
    // The workers have only committed their buffers. Waiting for the device makes sure that the
    // handlers, which refer to completed, have run before it is read: 4 * 20 = 80.
    device()->waitIdle();
    EXPECT_EQ(completed.load(), kThreads * kEach);
}

TEST(MetalCommandBuffer, ReleasedObjectsLiveUntilCompletion) {
    // A command buffer waits behind an uncommitted one while every other reference is dropped.
    Ref<CommandBuffer> gate = queue()->commandBuffer();
    // Takes the first place in the queue without being committed, so cb cannot run until the gate
    // is committed below.
    gate->enqueue();
    // Although this call is the one for unretained references, the test still expects the command
    // buffer to keep src alive.
    Ref<CommandBuffer> cb = queue()->commandBufferWithUnretainedReferences();
    Ref<Buffer> dst = device()->newBuffer(64, ResourceStorageModeShared);
    Buffer* srcRaw = nullptr;
    {
        Ref<Buffer> src = device()->newBuffer(64, ResourceStorageModeShared);
        std::memset(src->contents(), 0x5A, 64);
        // A raw pointer adds no reference, so the counts below show the real holders.
        srcRaw = src.get();
        BlitCommandEncoder* b = cb->blitCommandEncoder();
        b->copyFromBuffer(src.get(), 0, dst.get(), 0, 64);
        b->endEncoding();
        cb->commit();
        // One reference is the local one; at least one more must belong to the command buffer.
        EXPECT_GE(src->retainCount(), 2u);
    }
    // Reading through the raw pointer is valid only because cb still waits behind the gate. After
    // the gate is committed, cb may complete and free the buffer at any time.
    EXPECT_EQ(srcRaw->retainCount(), 1u); // only the command buffer holds it now
    gate->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
    // The last of the 64 bytes shows that the copy read the whole source after its local reference
    // was gone.
    EXPECT_EQ(static_cast<uint8_t*>(dst->contents())[63], 0x5A);
}

TEST(MetalCommandBuffer, CompletionHandlerSeesStatus) {
    Ref<CommandBuffer> cb = queue()->commandBuffer();
    cb->setLabel("handler test");
    // Atomic because the handler may run on the device's completion thread while this thread
    // waits.
    std::atomic<int> calls{0};
    std::atomic<uint32_t> seen{0};
    cb->addCompletedHandler([&](CommandBuffer* c) {
        seen = uint32_t(c->status());
        calls.fetch_add(1);
    });
    cb->commit();
    cb->waitUntilCompleted();
    // Checked right after the wait: waitUntilCompleted must not return before the handler has run,
    // and it must have run just once.
    EXPECT_EQ(calls.load(), 1);
    // The status has to be final before handlers are called, not set after them.
    EXPECT_EQ(seen.load(), uint32_t(CommandBufferStatus::Completed));
    EXPECT_TRUE(cb->error().empty());
}

namespace {
// The kernel's thread id, the one that names a directory under /proc/self/task; a pthread_t would
// not serve there.
pid_t threadId() {
    return pid_t(syscall(SYS_gettid));
}
// The kernel keeps this directory while the thread exists, so checking for it tells whether the
// thread has ended.
std::string taskPath(pid_t thread) {
    return "/proc/self/task/" + std::to_string(thread);
}

// Records the thread on which the last copy of a handler (and so what it holds) is destroyed.
struct Witness {
    std::atomic<pid_t>* where;
    // Every copy writes on destruction and a later write replaces an earlier one, so the value
    // left is the thread of the last destruction.
    ~Witness() { *where = threadId(); }
};

// Freed memory is filled with a pattern while alive, so that a thread still using a freed device or
// queue runs into garbage.
struct FillFreedMemory {
    // With glibc's M_PERTURB set, free overwrites a block with 0xa5 and malloc fills new ones with
    // the complement, 0x5a. The setting holds for the whole process, so the destructor turns it
    // off again for later tests.
    FillFreedMemory() { mallopt(M_PERTURB, 0xa5); }
    ~FillFreedMemory() { mallopt(M_PERTURB, 0); }
};
} // namespace

TEST(MetalLifetime, TheDeviceGoesOnTheThreadThatLetsGoOfIt) {
    // The caller lets go of the device while the completion thread still runs its last command buffer:
    // letting go waits for that work, then stops and joins the completion thread and frees the device on
    // the caller's thread. Were it left to the completion thread, that thread would outlive the drop.
    std::string error;
    // A device of the test's own, since the shared one must outlive this test.
    Ref<Device> own = Device::create(0, &error);
    ASSERT_TRUE(own) << error;
    Device* raw = own.get();
    Ref<CommandBuffer> cb = own->newCommandQueue()->commandBuffer();
    // Taken while own still has its reference. A count below this tells the handler that a
    // reference to the device has gone.
    const uint32_t held = raw->retainCount();
    std::promise<pid_t> entered;
    std::atomic<bool> dropReturned{false};
    // Keeps the completion thread busy inside a handler while the device is dropped. The 20
    // seconds bound the wait, so that a drop which never happens fails the test instead of hanging
    // it.
    cb->addCompletedHandler([&entered, &dropReturned, raw, held](CommandBuffer*) {
        entered.set_value(threadId());
        // Until the drop has happened, and a little longer in case it returned at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (raw->retainCount() >= held && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A drop that waits for the work cannot return while this handler runs, so in the expected
        // case the whole 100 ms pass and the handler then ends. A drop that returns too early is
        // seen through dropReturned.
        const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (!dropReturned && std::chrono::steady_clock::now() < grace)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    cb->commit();
    // Getting the id blocks until the handler has started, so the completion thread is certainly
    // in use when the device is let go of.
    const std::string task = taskPath(entered.get_future().get());
    ASSERT_TRUE(std::filesystem::exists(task));
    bool completionThreadLeft = true;
    {
        FillFreedMemory fill;
        // The command buffer goes first, so that own is the last reference the caller has.
        cb = nullptr;
        std::thread caller([&] {
            own = nullptr;
            // Looked up on the same thread directly after the drop, which leaves a completion
            // thread that was not joined no extra time to end.
            completionThreadLeft = std::filesystem::exists(task);
            dropReturned = true;
        });
        caller.join();
    }
    EXPECT_FALSE(completionThreadLeft) << "the device was let go of while its completion thread ran on";
}

TEST(MetalLifetime, WhatACompletedHandlerHoldsGoesOnTheWaitingThread) {
    // A completed handler holds the last reference to a buffer (and, in the second case, to the device):
    // it is destroyed by the thread that waits for its command buffer, never on the completion thread,
    // and the device goes with the caller's last reference, after its completion thread has ended.
    for (bool holdsDevice : {false, true}) {
        SCOPED_TRACE(holdsDevice ? "buffer and device" : "buffer");
        std::string error;
        Ref<Device> own = Device::create(0, &error);
        ASSERT_TRUE(own) << error;
        Ref<CommandBuffer> cb = own->newCommandQueue()->commandBuffer();
        std::atomic<pid_t> destroyedOn{0};
        std::atomic<pid_t> completionThread{0};
        {
            // The temporary passed to make_shared also writes this thread's id when it goes. If
            // the handler's copy is then destroyed on the completion thread, that write replaces
            // it and the check below fails.
            auto witness = std::make_shared<Witness>(Witness{&destroyedOn});
            Ref<Buffer> buffer = own->newBuffer(256, ResourceStorageModeShared);
            // In the second case own hands its reference over and is null afterwards. The
            // enclosing scope then ends the local copies, leaving the handler with the last
            // reference to the buffer.
            Ref<Device> device = holdsDevice ? std::move(own) : nullptr;
            cb->addCompletedHandler([witness, buffer, device, &completionThread](CommandBuffer*) {
                completionThread = threadId();
            });
        }
        FillFreedMemory fill;
        cb->commit();
        cb->waitUntilCompleted();
        // Checked directly after the wait, so the handler has to be destroyed before
        // waitUntilCompleted returns.
        EXPECT_EQ(destroyedOn.load(), threadId()) << "the handler was destroyed on the completion thread";
        // Zero would mean that the handler never stored its thread, and the path built below would
        // name no thread of this process.
        ASSERT_NE(completionThread.load(), 0);
        const std::string task = taskPath(completionThread.load());
        // The command buffer goes before own. In the second case own is already null, so the
        // device must be gone once cb is.
        cb = nullptr;
        own = nullptr;
        EXPECT_FALSE(std::filesystem::exists(task)) << "the device's completion thread outlived the device";
    }
}

namespace {
// The hook set below captures nothing, so it reaches the test's promises through these two. The
// pointer refers to a local of that test and is valid only while the test runs.
std::promise<void>* gQueueGoing = nullptr;
std::shared_future<void> gQueueMayGo;
} // namespace

TEST(MetalLifetime, ANewQueueIsMadeWhileTheLastOneIsGoing) {
    // The last reference to the queue goes on one thread while another asks the device for its queue:
    // the one on its way out must not be handed out again.
    std::string error;
    Ref<Device> own = Device::create(0, &error);
    ASSERT_TRUE(own) << error;
    Ref<CommandQueue> q = own->newCommandQueue();
    // Kept for comparing addresses only; the queue behind it is freed during the test.
    const CommandQueue* going = q.get();
    std::promise<void> entered, mayGo;
    gQueueGoing = &entered;
    gQueueMayGo = mayGo.get_future().share();
    // Runs while the queue is being destroyed: it reports that this has begun, then holds the
    // destroying thread until the test lets it go on.
    gQueueDestructionHook = [] {
        gQueueGoing->set_value();
        gQueueMayGo.wait();
    };
    Ref<CommandQueue> again;
    {
        FillFreedMemory fill;
        std::thread letGo([&] { q = nullptr; });
        // From here on the last reference is gone but the queue's memory is not yet freed, which
        // is the moment under test.
        entered.get_future().wait();
        gQueueDestructionHook = nullptr; // the queue made below goes at the end of the test
        // Has to return while the old queue is still held in its hook. mayGo is set only
        // afterwards, so a device that waited here for the old queue would never get further.
        again = own->newCommandQueue();
        mayGo.set_value();
        // The thread uses the promises through the globals, so it must end before they go out of
        // scope.
        letGo.join();
    }
    // The new queue was made before the old one's memory was freed, so equal addresses can only
    // mean the same object, not reused memory.
    if (again.get() == going) {
        again.detach(); // freed: no release through it
        FAIL() << "the queue on its way out was handed out again";
    }
    // The old queue has finished going by now. Running a command buffer shows that its end took
    // nothing away from the new one.
    Ref<CommandBuffer> cb = again->commandBuffer();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed) << cb->error();
}

TEST(MetalTexture, EveryFormatCreatesWhenSupported) {
    const PixelFormat formats[] = {
        PixelFormat::R8Unorm,
        PixelFormat::R8Snorm,
        PixelFormat::R8Uint,
        PixelFormat::R8Sint,
        PixelFormat::R16Unorm,
        PixelFormat::R16Snorm,
        PixelFormat::R16Uint,
        PixelFormat::R16Sint,
        PixelFormat::R16Float,
        PixelFormat::RG8Unorm,
        PixelFormat::RG8Snorm,
        PixelFormat::RG8Uint,
        PixelFormat::RG8Sint,
        PixelFormat::R32Uint,
        PixelFormat::R32Sint,
        PixelFormat::R32Float,
        PixelFormat::RG16Unorm,
        PixelFormat::RG16Snorm,
        PixelFormat::RG16Uint,
        PixelFormat::RG16Sint,
        PixelFormat::RG16Float,
        PixelFormat::RGBA8Unorm,
        PixelFormat::RGBA8Unorm_sRGB,
        PixelFormat::RGBA8Snorm,
        PixelFormat::RGBA8Uint,
        PixelFormat::RGBA8Sint,
        PixelFormat::BGRA8Unorm,
        PixelFormat::BGRA8Unorm_sRGB,
        PixelFormat::RG32Uint,
        PixelFormat::RG32Sint,
        PixelFormat::RG32Float,
        PixelFormat::RGBA16Unorm,
        PixelFormat::RGBA16Snorm,
        PixelFormat::RGBA16Uint,
        PixelFormat::RGBA16Sint,
        PixelFormat::RGBA16Float,
        PixelFormat::RGBA32Uint,
        PixelFormat::RGBA32Sint,
        PixelFormat::RGBA32Float,
        PixelFormat::BC4_RUnorm,
        PixelFormat::BC4_RSnorm,
        PixelFormat::BC7_RGBAUnorm,
        PixelFormat::BC7_RGBAUnorm_sRGB,
        PixelFormat::Depth32Float,
    };
    for (PixelFormat f : formats) {
        SCOPED_TRACE(uint32_t(f));
        // The size of a block is a property of the format, so it must be known even where the
        // device does not support the format.
        EXPECT_GT(pixelFormatBlockBytes(f), 0u);
        // Each usage is tried alone, because a device may sample a format that it can neither
        // render to nor write.
        for (uint32_t usage : {uint32_t(TextureUsageShaderRead), uint32_t(TextureUsageRenderTarget),
                               uint32_t(TextureUsageShaderWrite)}) {
            TextureDescriptor td;
            td.pixelFormat = f;
            // 8x8 is a whole number of blocks for the 4x4 block-compressed formats too.
            td.width = td.height = 8;
            td.usage = usage;
            // A format may be unsupported. What fails is a null texture for a supported one, or a
            // texture for an unsupported one.
            EXPECT_EQ(bool(device()->newTexture(td)), device()->supportsTextureFormat(f, usage)) << usage;
        }
    }
    // The formats every content path relies on.
    EXPECT_TRUE(device()->supportsTextureFormat(PixelFormat::RGBA16Float, TextureUsageShaderRead |
                                                                              TextureUsageShaderWrite |
                                                                              TextureUsageRenderTarget));
    // Unlike the loop above, which accepts either answer, this check and the one before it require
    // support, with all the usages combined in one texture.
    EXPECT_TRUE(device()->supportsTextureFormat(PixelFormat::Depth32Float,
                                                TextureUsageRenderTarget | TextureUsageShaderRead));
}

TEST(MetalTexture, EveryTypeUploadsAndReadsBackASlice) {
    struct Case {
        TextureType type;
        uint32_t height, depth, arrayLength, slice;
    };
    // Slices of cube textures count faces. Slice 5 is the last face of the single cube; slice 9 of
    // the cube array is face 3 of the second cube, as 9 = 6 + 3.
    const Case cases[] = {
        {TextureType::Type1D, 1, 1, 1, 0},   {TextureType::Type1DArray, 1, 1, 3, 2},
        {TextureType::Type2D, 4, 1, 1, 0},   {TextureType::Type2DArray, 4, 1, 3, 1},
        {TextureType::TypeCube, 4, 1, 1, 5}, {TextureType::TypeCubeArray, 4, 1, 2, 9},
        {TextureType::Type3D, 4, 4, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(uint32_t(c.type));
        TextureDescriptor td;
        td.textureType = c.type;
        td.width = 4;
        td.height = c.height;
        td.depth = c.depth;
        td.arrayLength = c.arrayLength;
        td.mipmapLevelCount = 2;
        Ref<Texture> t = device()->newTexture(td);
        ASSERT_TRUE(t);
        // Four texels of four bytes make a row of 16 bytes, so an image is 16 bytes at height 1
        // and 64 at height 4.
        uint64_t row = 16, image = row * c.height;
        Ref<Buffer> src = device()->newBuffer(image * c.depth, ResourceStorageModeShared);
        auto* p = static_cast<uint8_t*>(src->contents());
        // The slice number shifts the pattern, so the bytes differ between cases and not only the
        // place they go to.
        for (uint64_t i = 0; i < image * c.depth; ++i)
            p[i] = uint8_t(i * 3 + c.slice);
        Ref<CommandBuffer> cb = queue()->commandBuffer();
        BlitCommandEncoder* b = cb->blitCommandEncoder();
        // A 3D texture takes its four images through the depth of the copied size, with slice 0.
        // The other types copy one image and pick its place by slice.
        b->copyFromBuffer(src.get(), 0, row, image, {4, c.height, c.depth}, t.get(), c.slice, 0, {0, 0, 0});
        b->endEncoding();
        cb->commit();
        if (c.type == TextureType::Type3D)
            continue; // readback helper reads one slice of 2D layouts
        std::vector<uint8_t> back = mtltest::readTexture(t.get(), 0, c.slice);
        ASSERT_EQ(back.size(), image);
        EXPECT_EQ(std::memcmp(back.data(), p, image), 0);
    }
}

TEST(MetalCommandBuffer, DroppedEnqueuedBufferDoesNotStallTheQueue) {
    {
        // Enqueued but never committed, then released at the end of the scope. Its place in the
        // queue must be given up with it.
        Ref<CommandBuffer> abandoned = queue()->commandBuffer();
        abandoned->enqueue();
    }
    Ref<CommandBuffer> later = queue()->commandBuffer();
    later->commit();
    // Would never return if the abandoned buffer still held its place, the way a live uncommitted
    // one holds back those behind it.
    later->waitUntilCompleted();
    EXPECT_EQ(later->status(), CommandBufferStatus::Completed);
}

TEST(MetalHeap, SharedHeapBuffersAreMapped) {
    HeapDescriptor hd;
    hd.size = 1 << 16;
    // Both the heap and the buffers placed in it are made shared, which is what gives the buffers
    // a CPU address.
    hd.storageMode = StorageMode::Shared;
    Ref<Heap> heap = device()->newHeap(hd);
    ASSERT_TRUE(heap);
    Ref<Buffer> a = heap->newBuffer(256, ResourceStorageModeShared),
                b = heap->newBuffer(256, ResourceStorageModeShared);
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->contents(), nullptr);
    ASSERT_NE(b->contents(), nullptr);
    std::memset(a->contents(), 1, 256);
    std::memset(b->contents(), 2, 256);
    // Byte 255 of a is the one next to b if b was placed right behind it. It is read after b was
    // filled, so an overlap would show as 2.
    EXPECT_EQ(static_cast<uint8_t*>(a->contents())[255], 1);
}

// lavapipe's device memory is the process's own: a new private heap has its pages populated by the
// layer's threads, while the device already copies into it.
TEST(MetalHeap, PrivateHeapOfACpuDeviceIsPopulatedWhileInUse) {
    auto* d = static_cast<DeviceVk*>(device());
    // Only a CPU device populates its heaps this way. On other hardware the test stops here with a
    // failure, as it has nothing to look at.
    ASSERT_EQ(d->props.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU);
    ASSERT_TRUE(d->prefault);
    HeapDescriptor hd;
    hd.size = 48 << 20;
    Ref<Heap> heap = device()->newHeap(hd);
    ASSERT_TRUE(heap);
    auto* h = static_cast<HeapVk*>(heap.get());
    // The heap keeps a mapping of its own for populating the pages, although the buffers placed in
    // it still report no contents.
    ASSERT_NE(h->prefaultMapping, nullptr);
    Ref<Buffer> placed = heap->newBuffer(16, ResourceStorageModePrivate);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->contents(), nullptr);

    // A texture at the far end of the heap, written at once.
    Ref<Buffer> skip = heap->newBuffer(40 << 20, ResourceStorageModePrivate);
    ASSERT_TRUE(skip);
    // The filler takes 40 of the 48 MiB, so the texture of 1024 * 1024 * 4 bytes, 4 MiB, has to
    // lie behind it.
    TextureDescriptor td;
    td.width = 1024;
    td.height = 1024;
    td.usage = TextureUsageShaderRead;
    Ref<Texture> tex = heap->newTexture(td);
    ASSERT_TRUE(tex);
    std::vector<uint8_t> texels(size_t(td.width) * td.height * 4);
    // i * 31 alone repeats every 256 bytes, which would make all rows equal. Adding i >> 12
    // changes the pattern every 4096 bytes, one row of 1024 texels, so a misplaced row is noticed.
    for (size_t i = 0; i < texels.size(); ++i)
        texels[i] = uint8_t(i * 31 + (i >> 12));
    Ref<Buffer> src = device()->newBuffer(texels.data(), texels.size(), ResourceStorageModeShared);
    Ref<CommandBuffer> cb = queue()->commandBuffer();
    BlitCommandEncoder* blit = cb->blitCommandEncoder();
    blit->copyFromBuffer(src.get(), 0, td.width * 4, texels.size(), {td.width, td.height, 1}, tex.get(), 0, 0,
                         {0, 0, 0});
    blit->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    // Compared before waiting for the populating threads, so they may still be at work on the
    // pages just written.
    EXPECT_EQ(mtltest::readTexture(tex.get()), texels);

    // Residency can be judged only once those threads have finished.
    d->prefault->waitIdle();
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // mincore needs a start on a page boundary, and a partial page may be shared with other
    // memory, so the range shrinks to whole pages. With 4096-byte pages a mapping at 0x1010 begins
    // at 0x2000.
    const uintptr_t begin = (uintptr_t(h->prefaultMapping) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(h->prefaultMapping) + hd.size) & ~(page - 1);
    // mincore fills one byte per page, of which only the lowest bit tells whether the page is
    // resident.
    std::vector<unsigned char> resident((end - begin) / page);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()), 0);
    EXPECT_EQ(size_t(std::count_if(resident.begin(), resident.end(), [](unsigned char c) { return c & 1; })),
              resident.size());
    // Read a second time because populating a page must not change what the device had already
    // written to it.
    EXPECT_EQ(mtltest::readTexture(tex.get()), texels);
}

TEST(MetalSampler, DescriptorsTheContentUsesAreValid) {
    // Odd inputs (NaN, fractional or huge anisotropy, a negative or inverted LOD range) are made valid
    // before Vulkan sees them; validation checks each creation.
    auto* d = static_cast<DeviceVk*>(device());
    const float limit = d->props.limits.maxSamplerAnisotropy;
    // The case with 2.7 expects 2, which a device with a lower limit could not give.
    ASSERT_GE(limit, 2.0f);
    struct Case {
        SamplerAddressMode address;
        SamplerMipFilter mip;
        float anisotropy, lodMin, lodMax;
        CompareFunction compare;
        SamplerBorderColor border;
        // What the sampler is made with.
        float minLod, maxLod, maxAnisotropy;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Anisotropy is rounded down and kept between 1 and the device's limit: 2.7 becomes 2, 0.5 and
    // NaN become 1, and 1000 becomes the limit. For the LOD range, -3 is raised to 0 and the
    // inverted 3..1 becomes 3..3.
    const Case cases[] = {
        {SamplerAddressMode::Repeat, SamplerMipFilter::Linear, 16, 0, 1000, CompareFunction::Never,
         SamplerBorderColor::TransparentBlack, 0, 1000, std::min(16.0f, limit)},
        {SamplerAddressMode::MirrorRepeat, SamplerMipFilter::Nearest, nan, 0, 0, CompareFunction::Never,
         SamplerBorderColor::OpaqueBlack, 0, 0, 1},
        // Inverted range: the maximum is raised to the minimum, then both to the unmipmapped 0.25.
        {SamplerAddressMode::ClampToBorderColor, SamplerMipFilter::NotMipmapped, 0.5f, 2, 1,
         CompareFunction::LessEqual, SamplerBorderColor::OpaqueWhite, 0.25f, 0.25f, 1},
        {SamplerAddressMode::MirrorClampToEdge, SamplerMipFilter::Linear, 1000, 0, 4,
         CompareFunction::Greater, SamplerBorderColor::TransparentBlack, 0, 4, limit},
        {SamplerAddressMode::Repeat, SamplerMipFilter::Linear, 2.7f, -3, 2, CompareFunction::Never,
         SamplerBorderColor::TransparentBlack, 0, 2, 2},
        {SamplerAddressMode::Repeat, SamplerMipFilter::Linear, 4, 3, 1, CompareFunction::Never,
         SamplerBorderColor::TransparentBlack, 3, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "address " << uint32_t(c.address) << ", anisotropy " << c.anisotropy
                                        << ", LOD " << c.lodMin << ".." << c.lodMax);
        SamplerDescriptor sd;
        sd.minFilter = sd.magFilter = SamplerMinMagFilter::Linear;
        sd.sAddressMode = sd.tAddressMode = sd.rAddressMode = c.address;
        sd.mipFilter = c.mip;
        sd.maxAnisotropy = c.anisotropy;
        sd.lodMinClamp = c.lodMin;
        sd.lodMaxClamp = c.lodMax;
        sd.compareFunction = c.compare;
        sd.borderColor = c.border;
        // The structure is examined directly, since Vulkan offers no way to ask a finished sampler
        // for its values.
        const VkSamplerCreateInfo si = samplerInfo(d, sd);
        EXPECT_EQ(si.minLod, c.minLod);
        EXPECT_EQ(si.maxLod, c.maxLod);
        EXPECT_EQ(si.maxAnisotropy, c.maxAnisotropy);
        // Anisotropic filtering is switched on only above 1, so the corrected NaN and 0.5 leave it
        // off.
        EXPECT_EQ(si.anisotropyEnable, c.maxAnisotropy > 1 ? VK_TRUE : VK_FALSE);
        EXPECT_TRUE(device()->newSamplerState(sd));
    }
}

TEST(MetalCommandBuffer, OneEncoderAtATime) {
    Ref<CommandBuffer> cb = queue()->commandBuffer();
    BlitCommandEncoder* blit = cb->blitCommandEncoder();
    ASSERT_NE(blit, nullptr);
    EXPECT_EQ(cb->computeCommandEncoder(), nullptr); // refused with a log while the blit is open
    // The refused request must not have disturbed the open encoder. Ending it is what allows the
    // next one to be made.
    blit->endEncoding();
    ComputeCommandEncoder* compute = cb->computeCommandEncoder();
    ASSERT_NE(compute, nullptr);
    compute->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
    // A committed command buffer takes no further encoders, even after it has completed.
    EXPECT_EQ(cb->blitCommandEncoder(), nullptr); // committed
}

TEST(MetalCommandBuffer, WorkersEncodeAndCommitOutOfOrder) {
    // The main thread enqueues a frame's command buffers in order; workers encode and commit them in any
    // order. Every buffer overwrites the same word, so the last enqueued one must win.
    constexpr uint32_t kBuffers = 12;
    Ref<Buffer> dst = device()->newBuffer(4, ResourceStorageModeShared);
    std::vector<Ref<Buffer>> values;
    std::vector<Ref<CommandBuffer>> cbs;
    for (uint32_t i = 0; i < kBuffers; ++i) {
        // Each buffer gets its own index as contents. The bytes are copied when it is made, so the
        // changing loop variable does not matter afterwards.
        values.push_back(device()->newBuffer(&i, 4, ResourceStorageModeShared));
        cbs.push_back(queue()->commandBuffer());
        // Done here on one thread, so the order is settled before any worker starts.
        cbs.back()->enqueue();
    }
    std::vector<std::thread> workers;
    for (uint32_t w = 0; w < 3; ++w)
        workers.emplace_back([&, w] {
            // The test compares before it decrements, so the unsigned index runs from 11 to 0 and
            // the loop stops without using a wrapped value.
            for (uint32_t i = kBuffers; i-- > 0;) { // back to front: the worst order
                // Splits the indices without overlap: worker 0 takes 9, 6, 3, 0 and worker 2 takes
                // 11, 8, 5, 2. Each command buffer is thus used by one thread, and the vectors,
                // unchanged since the threads started, need no lock.
                if (i % 3 != w)
                    continue;
                BlitCommandEncoder* b = cbs[i]->blitCommandEncoder();
                b->copyFromBuffer(values[i].get(), 0, dst.get(), 0, 4);
                b->endEncoding();
                cbs[i]->commit();
            }
        });
    for (auto& t : workers)
        t.join();
    for (auto& cb : cbs) {
        cb->waitUntilCompleted();
        EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
    }
    // The buffer enqueued last carries 11, although its worker handles it first.
    EXPECT_EQ(*static_cast<uint32_t*>(dst->contents()), kBuffers - 1);
}
