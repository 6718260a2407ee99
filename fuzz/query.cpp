// Query strings and the /wait parameters read from them.
#include "fuzz_input.h"
#include "http/query.h"
#include "wait/wait_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pylk;
    const std::string_view query = fuzz::as_text(data, size);
    QueryMap params;
    for (auto& [name, value] : http::parse_query(query)) params[std::move(name)] = std::move(value);
    (void)http::query_param(query, "timeout");
    (void)http::form_decode(query);
    for (const char* name : {"timeout", "idle", "since"}) (void)query_millis(params, name, std::chrono::seconds(30));
    if (auto region = params.find("region"); region != params.end()) (void)parse_region(region->second);
    (void)parse_region(query);
    return 0;
}
