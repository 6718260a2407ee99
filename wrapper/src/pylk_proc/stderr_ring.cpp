#include "pylk_proc/local_server.h"

namespace nimbra::pylk_proc {

void StderrRing::push(std::string line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() == capacity) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> StderrRing::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

std::string StderrRing::tail() const {
    std::lock_guard lock(mutex_);
    std::string text;
    std::size_t first = lines_.size() > 3 ? lines_.size() - 3 : 0;
    for (std::size_t i = first; i < lines_.size(); ++i) {
        if (i != first) text += " | ";
        text += lines_[i];
    }
    return text;
}

void LineSplitter::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(pending_.data() + start, end - start);
        // Every CR before the LF: a CR LF written through a Windows text-mode stream ends in
        // CR CR LF (pylk.exe's own log lines did before they ended in a bare LF).
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ring_.push(decode_utf8_lossy(line));
    }
    pending_.erase(0, start);
}

void LineSplitter::finish() {
    if (!pending_.empty()) ring_.push(decode_utf8_lossy(pending_));
    pending_.clear();
}

}  // namespace nimbra::pylk_proc
