#include "test_controls.h"

#include <utility>

namespace nimbra::relay {

bool TestControls::drop_tcp(std::uint64_t id) { return relay_.drop_tcp(id); }
bool TestControls::stop_reading(std::uint64_t id) { return relay_.set_reading(id, false); }
bool TestControls::resume_reading(std::uint64_t id) { return relay_.set_reading(id, true); }
void TestControls::answer_upgrades(bool answer) { answer_ = answer; }
void TestControls::ignore_consent(bool ignore) { ignore_consent_ = ignore; }

bool TestControls::reuse_stream_id(std::uint64_t id, std::uint32_t stream_id) {
    const auto session = relay_.served_session(id);
    if (!session) return false;
    std::lock_guard lock(mutex_);
    stream_ids_[*session] = stream_id;
    return true;
}

bool TestControls::abort_stream(std::uint64_t id, std::uint32_t stream_id, std::string text) {
    return relay_.abort_stream(id, stream_id, std::move(text));
}

void TestControls::set_registration_answer(RegistrationAnswer answer) {
    std::lock_guard lock(mutex_);
    standing_answer_ = std::move(answer);
}

void TestControls::push_registration_answer(RegistrationAnswer answer) {
    std::lock_guard lock(mutex_);
    next_answers_.push_back(std::move(answer));
}

RegistrationAnswer TestControls::next_registration_answer() {
    std::lock_guard lock(mutex_);
    if (next_answers_.empty()) return standing_answer_;
    RegistrationAnswer answer = std::move(next_answers_.front());
    next_answers_.pop_front();
    return answer;
}

std::optional<std::uint32_t> TestControls::take_stream_id(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = stream_ids_.find(session_id);
    if (it == stream_ids_.end()) return std::nullopt;
    const std::uint32_t id = it->second;
    stream_ids_.erase(it);
    return id;
}

}  // namespace nimbra::relay
