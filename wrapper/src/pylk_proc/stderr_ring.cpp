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

// Each maximal invalid subpart becomes one U+FFFD, as browsers decode.
std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < bytes.size()) {
        unsigned char lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        std::size_t good = length ? 1 : 0;
        while (good && good < length && i + good < bytes.size()) {
            unsigned char next = byte(i + good);
            unsigned char lo = good == 1 ? low : 0x80, hi = good == 1 ? high : 0xBF;
            if (next < lo || next > hi) break;
            ++good;
        }
        if (length && good == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += good ? good : 1;
        }
    }
    return out;
}

void LineSplitter::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(pending_.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ring_.push(decode_utf8_lossy(line));
    }
    pending_.erase(0, start);
}

void LineSplitter::finish() {
    if (!pending_.empty()) ring_.push(decode_utf8_lossy(pending_));
    pending_.clear();
}

}  // namespace nimbra::pylk_proc
