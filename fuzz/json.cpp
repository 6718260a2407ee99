// The strict JSON reader: any bytes either fail with a message or give a tree that,
// written again in either layout, reads back equal; the record reader then takes the
// tree apart without ever failing to answer.
#include "common/json_record.h"
#include "fuzz_input.h"

#include <cstdlib>

namespace {

enum class Word { idle, busy };
const common::json::Words<Word> words{"Word", {"idle", "busy"}};

struct Inner {
    std::string name;
    std::optional<std::uint32_t> size;
};

common::Result<Inner> read_inner(const common::json::Value& v) {
    Inner in;
    common::json::Record r("Inner");
    r.field("name", in.name).field("size", in.size);
    return r.read(v, std::move(in));
}

void read_record(const common::json::Value& v) {
    Word word{};
    bool flag = false;
    std::int32_t x = 0;
    double ratio = 0;
    std::vector<Inner> inner;
    std::optional<std::vector<std::string>> names;
    common::json::Record r("Outer");
    r.field("word", word, words)
        .field("flag", flag, common::json::defaulted)
        .field("x", x)
        .field("ratio", ratio)
        .field("inner", inner, common::json::list(read_inner))
        .field("names", names);
    (void)r.read(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace common::json;
    const std::string_view text = pylk::fuzz::as_text(data, size);
    auto tree = parse(text);
    if (!tree) {
        if (tree.error().find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    for (Layout layout : {Layout::compact, Layout::pretty}) {
        auto again = parse(to_string(*tree, layout));
        if (!again || !(*again == *tree)) std::abort();
    }
    read_record(*tree);
    if (tree->is_array())
        for (const Value& item : tree->items) read_record(item);
    return 0;
}
