/*
 * Turns a report into a form body, sends it over one reusable libcurl handle and reads the JSON
 * answer into an id and a url. sendResult drives this: it clears the last upload's state, checks
 * its preconditions, fills body_, sets the options and blocks in curl_easy_perform. Meanwhile
 * libcurl calls back into the same object through static callbacks that take bytes from body_ and
 * collect the answer in received_, which parseResponse reads afterwards. These buffers are
 * members, so one object can carry only one upload at a time, and the address must be set first.
 */
#include "app/Upload.h"

#include "app/Settings.h"
#include "foundation/CVars.h"
#include "foundation/Log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace {

constexpr uint64_t kLogLimit = 2048;
// Must stay a long: curl_easy_setopt is variadic, and CURLOPT_TIMEOUT reads its argument as a
// long.
constexpr long kTimeoutSeconds = 5;
constexpr const char* kSubmitPath = "/submit/";

using mwCommon::Logger;

bool hasHttpsScheme(const std::string& address) {
    static const char scheme[] = "https://";
    const size_t length = sizeof(scheme) - 1;
    if (address.size() <= length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const char c = address[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) {
            return false;
        }
    }
    return true;
}

// json11's int_value of a number: the value cast to int, here clamped instead of overflowing.
int32_t toId(const nlohmann::json& value) {
    if (!value.is_number()) {
        return 0;
    }
    if (value.is_number_integer()) {
        const int64_t n = value.get<int64_t>();
        return static_cast<int32_t>(
            std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    }
    if (value.is_number_unsigned()) {
        return static_cast<int32_t>(
            std::min<uint64_t>(value.get<uint64_t>(), std::numeric_limits<int32_t>::max()));
    }
    const double d = value.get<double>();
    // Has to come before the cast, because converting NaN to an integer is undefined.
    if (std::isnan(d)) {
        return 0;
    }
    // Drops the fraction towards zero, then clamps while still a double so that the cast is in
    // range: 3.9 gives 3, -3.9 gives -3 and 1e12 gives 2147483647.
    return static_cast<int32_t>(std::clamp(std::trunc(d), double(std::numeric_limits<int32_t>::min()),
                                           double(std::numeric_limits<int32_t>::max())));
}

} // namespace

// A failed curl_easy_init leaves curl_ null and the object usable; sendResult checks for null and
// reports the failure.
CurlResultUploader::CurlResultUploader() {
    curl_global_init(CURL_GLOBAL_ALL);
    curl_ = curl_easy_init();
    if (curl_ == nullptr) {
        Logger::getInstance().Log(Logger::Error, kLogLimit, "curl_easy_init failed");
        return;
    }
}

// Needs a non-null curl_. The options store this as the callbacks' user pointer, so the object
// must stay at its address during a transfer. An interrupt check set by now applies to the coming
// upload.
void CurlResultUploader::resetTransferOptions() {
    // Every upload starts from libcurl's defaults, so nothing of an earlier upload (a CA file that is no
    // longer set, say) carries over.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlResultUploader::writeCallback);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &CurlResultUploader::readCallback);
    curl_easy_setopt(curl_, CURLOPT_READDATA, this);
    // Neither the address nor a redirect may lead anywhere but https.
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // libcurl leaves progress calls off by default, so without CURLOPT_NOPROGRESS 0 the callback
    // would be installed but not called.
    if (interruptCheck_ != nullptr) {
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &CurlResultUploader::progressCallback);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    }
}

// The easy handle goes before the global cleanup, which balances the constructor's
// curl_global_init even when no handle was created.
CurlResultUploader::~CurlResultUploader() {
    if (curl_ != nullptr) {
        curl_easy_cleanup(curl_);
    }
    curl_global_cleanup();
}

void CurlResultUploader::setService(const std::string& address, const std::string& caFile) {
    address_ = address;
    while (!address_.empty() && address_.back() == '/') {
        address_.pop_back();
    }
    caFile_ = caFile;
}

// Both values are replaced together, so a setting that is now missing clears what an earlier call
// stored.
void CurlResultUploader::setServiceFromSettings(const mw::CVars& registry) {
    const auto* url = registry.get<mw::CVarString>(kResultServiceUrlSetting);
    const auto* caFile = registry.get<mw::CVarString>(kResultServiceCaFileSetting);
    setService(url != nullptr ? url->value : std::string(),
               caFile != nullptr ? caFile->value : std::string());
}

UploadResponse CurlResultUploader::sendResult(const std::string& report) {
    // position_ must return to 0 or readCallback would start at the end of the last body. The
    // fresh response_ holds id -1, so the early returns below report failure without setting it.
    position_ = 0;
    response_ = UploadResponse();
    received_.clear();
    failureCause_.clear();

    if (address_.empty()) {
        failureCause_ = "no result service is configured";
        Logger::getInstance().Log(Logger::Debug, kLogLimit, "No result service configured; nothing uploaded");
        return response_;
    }
    if (!hasHttpsScheme(address_)) {
        Logger::getInstance().Log(Logger::Error, kLogLimit,
                                  "Result service address is not https, nothing uploaded: %s",
                                  address_.c_str());
        failureCause_ = "the result service address is not https";
        return response_;
    }
    if (curl_ == nullptr) {
        failureCause_ = "the HTTP client could not be set up";
        return response_;
    }
    // curl_easy_escape takes the length as an int, so a larger size would not survive the cast.
    if (report.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        Logger::getInstance().Log(Logger::Error, kLogLimit, "Report too large to upload");
        failureCause_ = "the report is too large";
        return response_;
    }

    // The text {"a":1} becomes %7B%22a%22%3A1%7D. For length 0 libcurl measures the string itself,
    // which works for an empty report because data() ends in a null character.
    char* escaped = curl_easy_escape(curl_, report.data(), static_cast<int>(report.size()));
    if (escaped == nullptr) {
        Logger::getInstance().Log(Logger::Error, kLogLimit, "curl_easy_escape failed");
        failureCause_ = "the report could not be encoded";
        return response_;
    }
    body_ = "data=";
    body_ += escaped;
    // The escaped text belongs to libcurl's allocator, so it is released with curl_free once body_
    // has its copy.
    curl_free(escaped);

    const std::string url = address_ + kSubmitPath;
    resetTransferOptions();
    // Selects PUT and makes libcurl fetch the body through readCallback. It has to follow
    // resetTransferOptions, which would undo it.
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, kTimeoutSeconds);
    if (!caFile_.empty()) {
        curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile_.c_str());
    }

    curl_slist* headers = curl_slist_append(nullptr, "Content-type: application/x-www-form-urlencoded");
    // An empty "Expect:" stops libcurl from waiting for "100 Continue" before a large body.
    curl_slist* withExpect = headers != nullptr ? curl_slist_append(headers, "Expect:") : nullptr;
    // When an append fails, the list passed in stays valid and is still ours, so headers is kept
    // under its own name and freed here; null is accepted too.
    if (withExpect == nullptr) {
        curl_slist_free_all(headers);
        Logger::getInstance().Log(Logger::Error, kLogLimit, "curl_slist_append failed");
        failureCause_ = "the request could not be built";
        return response_;
    }
    headers = withExpect;
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    // With the length known, libcurl can send a Content-Length instead of chunks. The 17 escaped
    // characters of {"a":1} plus "data=" make 22.
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_.size()));

    const CURLcode code = curl_easy_perform(curl_);
    // The list must outlive the transfer; detach it before freeing.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    if (code != CURLE_OK) {
        Logger::getInstance().Log(Logger::Debug, kLogLimit, "curl failed %s\n", curl_easy_strerror(code));
        failureCause_ =
            code == CURLE_ABORTED_BY_CALLBACK ? "the upload was interrupted" : curl_easy_strerror(code);
        return response_;
    }
    Logger::getInstance().Log(Logger::Debug, kLogLimit, "server response: %s", received_.c_str());

    // An HTTP error such as 404 still counts as CURLE_OK, so the status is checked separately.
    // Redirects are not followed by default, so a 301 is a failure here too.
    // CURLINFO_RESPONSE_CODE writes a long.
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        Logger::getInstance().Log(Logger::Debug, kLogLimit, "result service answered with status %ld",
                                  status);
        failureCause_ = "the result service answered with status " + std::to_string(status);
        return response_;
    }
    parseResponse();
    if (response_.id == -1) {
        failureCause_ = "the result service's answer is not JSON";
    }
    return response_;
}

void CurlResultUploader::parseResponse() {
    // The last argument turns exceptions off: malformed text gives a discarded value, and
    // response_ keeps its id of -1.
    const nlohmann::json answer = nlohmann::json::parse(received_, nullptr, false);
    if (answer.is_discarded()) {
        return;
    }
    // Text that parses moves the id off -1 before fields are looked up, so {} or [] gives id 0 and
    // an empty url.
    response_.id = 0;
    response_.url.clear();
    if (!answer.is_object()) {
        return;
    }
    if (const auto id = answer.find("submission_id"); id != answer.end()) {
        response_.id = toId(*id);
    }
    if (const auto url = answer.find("reference_url"); url != answer.end() && url->is_string()) {
        response_.url = url->get<std::string>();
    }
}

// Can run several times for one answer, so it appends. Returning anything but the full byte count
// would make libcurl fail the transfer.
size_t CurlResultUploader::writeCallback(char* data, size_t size, size_t nmemb, void* uploader) {
    const size_t n = size * nmemb;
    static_cast<CurlResultUploader*>(uploader)->received_.append(data, n);
    return n;
}

// Hands out body_ piece by piece and ends the upload by returning 0. With a 22-byte body and room
// for 16, the calls return 16, 6 and 0. body_ must not change while the transfer runs.
size_t CurlResultUploader::readCallback(char* buffer, size_t size, size_t nitems, void* uploader) {
    auto* self = static_cast<CurlResultUploader*>(uploader);
    const uint64_t capacity = static_cast<uint64_t>(size) * nitems;
    const uint64_t length = self->body_.size();
    // Limiting the position to the length keeps the unsigned subtraction below from wrapping.
    const uint64_t position = std::min(self->position_, length);
    const uint64_t count = std::min(capacity, length - position);
    if (count > 0) {
        std::memcpy(buffer, self->body_.data() + position, count);
    }
    self->position_ = position + count;
    return static_cast<size_t>(count);
}

int CurlResultUploader::progressCallback(void* uploader, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* self = static_cast<const CurlResultUploader*>(uploader);
    // Non-zero makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
    return self->interruptCheck_ != nullptr && self->interruptCheck_() ? 1 : 0;
}

int debug_callback(CURL*, curl_infotype, char* data, size_t size, void*) {
    // The data is not null-terminated, so a bounded copy is made for "%s". Requiring at least one
    // byte keeps size - 1 from wrapping; a single byte logs an empty text.
    if (size >= 1 && size <= 128) {
        const std::string text(data, size - 1);
        Logger::getInstance().Log(Logger::Debug, kLogLimit, "%s", text.c_str());
    }
    return 0;
}

namespace misc {

std::string getUploadFailedJson() {
    return R"({"error": {"code": 1, "description": "Upload of result failed"}})";
}

} // namespace misc
