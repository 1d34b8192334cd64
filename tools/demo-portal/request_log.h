#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace Json {
class Value;
}

// One JSON object per line, flushed at once so a reader sees every request
// that has been answered.
class request_log {
  public:
    request_log() = default;
    request_log(const request_log&) = delete;
    request_log& operator=(const request_log&) = delete;
    ~request_log();

    // Appends to `path`, creating it readable by its owner only: lines carry
    // session cookies.
    bool open(const std::string& path, std::string& error);
    void write(const Json::Value& entry);

  private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

// Bytes that are not UTF-8 become U+FFFD, so that every line stays valid JSON.
std::string to_valid_utf8(const std::string& bytes);
