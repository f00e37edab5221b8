#pragma once

#include <cstdint>
#include <string>

#include <curl/curl.h>

namespace mw {
class CVars;
}

// The result service's answer to one upload.
struct UploadResponse {
    int32_t id = -1; // "submission_id"; -1 when the upload failed or no answer was parsed
    std::string url; // "reference_url"
};

// Sends benchmark reports to the result service: an HTTPS PUT of "data=<url-encoded report>" to
// "<service address>/submit/", answered with JSON. One uploader serves a whole run; it runs on
// the calling thread and blocks for at most the 5-second time-out.
class CurlResultUploader {
public:
    CurlResultUploader();
    virtual ~CurlResultUploader();

    CurlResultUploader(const CurlResultUploader&) = delete;
    CurlResultUploader& operator=(const CurlResultUploader&) = delete;

    // address: "https://host[:port]" (a trailing '/' is ignored); only https is accepted.
    // caFile: PEM file of certificate authorities to trust; it takes the place of libcurl's
    // default bundle (the system's CA folder still applies). Empty: the system's CAs only.
    // The server's certificate and host name are always verified.
    void setService(const std::string& address, const std::string& caFile);
    // setService from the string settings "ResultServiceUrl" and "ResultServiceCaFile" (a missing
    // setting counts as empty).
    void setServiceFromSettings(const mw::CVars& registry);
    // True when an address is set; with none, callers send nothing.
    bool hasService() const { return !address_.empty(); }

    // Uploads one report and returns the answer. A transfer error (no server, time-out, TLS
    // failure), a non-2xx status, an answer that is not JSON, no service or a non-https address
    // give id -1 and an empty url. The answer of an earlier upload is never returned.
    virtual UploadResponse sendResult(const std::string& report);
    // Why the last sendResult gave id -1 (the transfer error, the status, ...); empty after a success.
    const std::string& failureCause() const { return failureCause_; }
    // Asked during every following upload, at least about once a second; when it returns true the
    // transfer stops and the upload fails with the cause "the upload was interrupted". Null (the
    // default): only the time-out ends a slow upload.
    void setInterruptCheck(bool (*check)()) { interruptCheck_ = check; }

    static size_t writeCallback(char* data, size_t size, size_t nmemb, void* uploader);
    static size_t readCallback(char* buffer, size_t size, size_t nitems, void* uploader);
    static int progressCallback(void* uploader, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

private:
    void resetTransferOptions();
    void parseResponse();

    CURL* curl_ = nullptr;
    std::string body_;      // request body, served by readCallback
    uint64_t position_ = 0; // read position in body_
    UploadResponse response_;
    std::string received_; // answer bytes of the current upload
    std::string address_;
    std::string caFile_;
    bool (*interruptCheck_)() = nullptr;

protected:
    std::string failureCause_;
};

// A libcurl debug callback (CURLOPT_DEBUGFUNCTION) for tracing transfers; not installed by
// default. Logs texts of 1 to 128 bytes without their last byte; ignores longer ones.
int debug_callback(CURL* handle, curl_infotype type, char* data, size_t size, void* user);

namespace misc {

// The text that replaces the report when its upload failed:
// {"error": {"code": 1, "description": "Upload of result failed"}}
std::string getUploadFailedJson();

} // namespace misc
