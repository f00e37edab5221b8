// Counter sample buffers: GPU timestamps in a Vulkan query pool, written by encoders and read on the host.
#include <atomic>
#include <cmath>

#include "platform/metal/Internal.h"

namespace mtl {

namespace {
std::atomic<uint64_t> gLiveQueryPools{0};
} // namespace

uint64_t liveQueryPoolCount() {
    return gLiveQueryPools.load();
}

CounterSampleBufferVk::~CounterSampleBufferVk() {
    if (pool) {
        vkDestroyQueryPool(device->dev, pool, nullptr);
        gLiveQueryPools.fetch_sub(1);
    }
}

Ref<CounterSampleBuffer> Device::newCounterSampleBuffer(const CounterSampleBufferDescriptor& desc,
                                                        std::string* error) {
    auto* d = static_cast<DeviceVk*>(this);
    auto fail = [&](const std::string& text) {
        if (error)
            *error = text;
        return Ref<CounterSampleBuffer>();
    };
    if (desc.sampleCount == 0)
        return fail("a counter sample buffer needs at least one sample");
    if (d->timestampValidBits == 0 || d->timestampPeriod <= 0.0f)
        return fail(d->deviceName + " has no timestamps on its queue");
    if (!d->hasHostQueryReset)
        return fail(d->deviceName + " cannot reset query pools from the host");
    VkQueryPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    ci.queryType = VK_QUERY_TYPE_TIMESTAMP;
    ci.queryCount = desc.sampleCount;
    VkQueryPool pool = VK_NULL_HANDLE;
    VkResult r = vkCreateQueryPool(d->dev, &ci, nullptr, &pool);
    if (r != VK_SUCCESS)
        return fail("vkCreateQueryPool failed (" + std::to_string(int(r)) + ")");
    gLiveQueryPools.fetch_add(1);
    vkResetQueryPool(d->dev, pool, 0, desc.sampleCount);
    auto* b = new CounterSampleBufferVk;
    b->device = Ref<DeviceVk>(d);
    b->pool = pool;
    b->count = desc.sampleCount;
    b->name = desc.label;
    b->written.assign(desc.sampleCount, 0);
    if (!desc.label.empty())
        d->setName(VK_OBJECT_TYPE_QUERY_POOL, uint64_t(pool), desc.label);
    return Ref<CounterSampleBuffer>::adopt(b);
}

uint32_t CounterSampleBuffer::sampleCount() const {
    return static_cast<const CounterSampleBufferVk*>(this)->count;
}

std::vector<uint64_t> CounterSampleBuffer::resolveCounterRange(Range range) {
    auto* b = static_cast<CounterSampleBufferVk*>(this);
    if (range.location >= b->count)
        return {};
    uint32_t const n = std::min(range.length, b->count - range.location);
    std::vector<uint64_t> out(n, kCounterErrorValue);
    if (n == 0)
        return out;
    // Each query gives its value and its availability.
    std::vector<uint64_t> raw(size_t(n) * 2, 0);
    std::lock_guard<std::mutex> lock(b->mutex);
    vkGetQueryPoolResults(b->device->dev, b->pool, range.location, n, raw.size() * sizeof(uint64_t),
                          raw.data(), 2 * sizeof(uint64_t),
                          VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    uint32_t const bits = b->device->timestampValidBits;
    uint64_t const mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    double const period = b->device->timestampPeriod;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t const index = range.location + i;
        if (raw[2 * i + 1] == 0)
            continue; // not written, or its command buffer has not finished
        out[i] = uint64_t(std::llround(double(raw[2 * i] & mask) * period));
        vkResetQueryPool(b->device->dev, b->pool, index, 1);
        b->written[index] = 0;
    }
    return out;
}

void CommandEncoder::sampleCountersInBuffer(CounterSampleBuffer* buffer, uint32_t sampleIndex, bool) {
    auto* e = dynamic_cast<EncoderCommon*>(this);
    auto* b = static_cast<CounterSampleBufferVk*>(buffer);
    if (!e || !e->open || !b)
        return;
    if (sampleIndex >= b->count) {
        nsLog(mwCommon::Logger::Error,
              "Marrow: sample %u is outside counter sample buffer '%s' of %u samples", sampleIndex,
              b->name.c_str(), b->count);
        return;
    }
    VkCommandBuffer cmd = e->cb->ctx->cmd;
    bool const inRenderPass = e == &e->cb->render;
    {
        std::lock_guard<std::mutex> lock(b->mutex);
        if (b->written[sampleIndex]) {
            if (inRenderPass) {
                nsLog(mwCommon::Logger::Error,
                      "Marrow: sample %u of '%s' is written again before it was resolved, inside a render "
                      "pass; "
                      "skipped",
                      sampleIndex, b->name.c_str());
                return;
            }
            vkCmdResetQueryPool(cmd, b->pool, sampleIndex, 1);
        }
        b->written[sampleIndex] = 1;
    }
    e->cb->hold(b);
    // All commands: the time is taken once every earlier command has finished.
    vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, b->pool, sampleIndex);
}

} // namespace mtl
