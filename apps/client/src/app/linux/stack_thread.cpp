#include "app/platform/stack_thread.h"

#include <pthread.h>

#include <system_error>

namespace nimbra::app::platform {

common::Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread{};
    if (error == 0) {
        error = pthread_create(
            &thread, &attributes,
            [](void* data) -> void* {
                (*static_cast<std::function<void()>*>(data))();
                return nullptr;
            },
            &work);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) return common::make_error(std::system_category().message(error));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace nimbra::app::platform
