#include "shell/shell.h"

namespace nimbra::shell {

Responder::Responder(Reply reply) : state_(std::make_shared<State>()) { state_->reply = std::move(reply); }

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (state_ && !state_->answered.load()) answer(false, std::string(dropped_call_text));
        state_ = std::move(other.state_);
    }
    return *this;
}

Responder::~Responder() {
    if (state_ && !state_->answered.load()) answer(false, std::string(dropped_call_text));
}

void Responder::resolve(nlohmann::json value) { answer(true, std::move(value)); }
void Responder::reject(std::string text) { answer(false, std::move(text)); }
bool Responder::answered() const { return !state_ || state_->answered.load(); }

void Responder::answer(bool ok, nlohmann::json value) {
    if (!state_) return;
    // The first answer wins; a second one is a slip of the caller and is dropped.
    if (state_->answered.exchange(true)) return;
    auto reply = std::move(state_->reply);
    if (reply) reply(ok, std::move(value));
}

}  // namespace nimbra::shell
