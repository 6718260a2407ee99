#include "desktop/clip_images.h"
#include "desktop/clipboard_exchange.h"
#include "desktop/fake_desktop.h"
#include "desktop/utf16.h"
#include "video/log_capture_test.h"
#include "video/test_viewers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <zlib.h>

namespace pylk::desktop {
namespace {

using platform::ClipFormat;
using Bytes = std::vector<std::uint8_t>;

Bytes text16(const std::string& utf8) { return utf8_to_utf16le(utf8); }

Bytes small_png(std::uint8_t seed) { return *encode_png(1, 1, Bytes{seed, 2, 3, 255}); }

// A PNG of exactly `size` bytes: a picture followed by a private ancillary chunk
// that decoders skip.
Bytes png_of_size(std::size_t size) {
    Bytes png = small_png(9);
    const std::size_t iend = png.size() - 12;
    const std::size_t data = size - png.size() - 12;
    Bytes chunk = {static_cast<std::uint8_t>(data >> 24),
                   static_cast<std::uint8_t>(data >> 16),
                   static_cast<std::uint8_t>(data >> 8),
                   static_cast<std::uint8_t>(data),
                   'p',
                   'a',
                   'D',
                   'd'};
    chunk.resize(8 + data, 'x');
    const auto crc = static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(4 + data)));
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * i)));
    png.insert(png.begin() + static_cast<std::ptrdiff_t>(iend), chunk.begin(), chunk.end());
    return png;
}

Bytes clip_image(const Bytes& png) {
    Bytes m(1 + png.size());
    m[0] = 4;
    std::copy(png.begin(), png.end(), m.begin() + 1);
    return m;
}

struct ClipboardExchange : ::testing::Test {
    boost::asio::io_context io;  // outlives the Hub, whose subscribers hold queues made on it
    std::shared_ptr<Hub> hub = new_hub().value();
    std::shared_ptr<testing::FakeClipboard> clipboard = std::make_shared<testing::FakeClipboard>();
    std::shared_ptr<ClipboardState> state = std::make_shared<ClipboardState>(clipboard);
    pylk::testing::TestViewer viewer = pylk::testing::add_viewer(*hub, io, false);
    ClipboardHandle handle{hub, state, true};

    // What the viewer got: texts as they are, binary messages as their bytes.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& m : viewer.take())
            out.push_back(m.kind == OutMessage::Kind::Text ? m.text : std::string(m.binary->begin(), m.binary->end()));
        return out;
    }
    static std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
};

TEST_F(ClipboardExchange, SendsEachNewTextOrImageOnceAndNothingThatWasThereAtStart) {
    clipboard->put({{ClipFormat::text, text16("before")}});
    ClipboardWatcher watcher(hub, state);
    watcher.poll();
    EXPECT_TRUE(texts().empty());

    const Bytes a = small_png(1), b = small_png(2);
    const std::pair<std::map<ClipFormat, Bytes>, std::vector<std::string>> steps[] = {
        {{{ClipFormat::text, text16("x \"q\" \\ \n\x01")}}, {R"({"d":"x \"q\" \\ \n\u0001","t":"clip"})"}},
        {{{ClipFormat::text, text16("x \"q\" \\ \n\x01")}}, {}},  // copied again
        {{{ClipFormat::png, a}}, {str(clip_image(a))}},
        {{{ClipFormat::text, text16("hello")}}, {R"({"d":"hello","t":"clip"})"}},
        {{{ClipFormat::png, a}}, {}},  // the same image after a text
        {{{ClipFormat::png, b}, {ClipFormat::dib, Bytes{1}}}, {str(clip_image(b))}},
        {{{ClipFormat::text, text16("hello")}}, {}},  // the same text after an image
        {{{ClipFormat::text, text16("both")}, {ClipFormat::png, a}}, {R"({"d":"both","t":"clip"})"}},
        {{{ClipFormat::text, Bytes{0, 0, 'z', 0}}, {ClipFormat::png, small_png(3)}}, {}},  // 0-led text: nothing at all
        {{{ClipFormat::text, Bytes{}}}, {}},
        {{{ClipFormat::text, Bytes{'a', 0, 0x00, 0xd8, 'b', 0, 0, 0, 'c', 0}}},
         {"{\"d\":\"a\xef\xbf\xbd"
          "b\",\"t\":\"clip\"}"}},
        {{{ClipFormat::text, text16("\xe2\x82\xac\xf0\x9f\x98\x80")}},
         {"{\"d\":\"\xe2\x82\xac\xf0\x9f\x98\x80\",\"t\":\"clip\"}"}},
        {{}, {}},  // the owner went away
    };
    for (const auto& [contents, expected] : steps) {
        clipboard->put(contents);
        watcher.poll();
        EXPECT_EQ(texts(), expected);
        EXPECT_FALSE(clipboard->is_open());
    }
}

TEST_F(ClipboardExchange, ABitmapArrivesAsAPngOfItsPixelsAndARefusedOneSendsNothing) {
    ClipboardWatcher watcher(hub, state);
    Bytes dib(40, 0);
    dib[0] = 40, dib[4] = 1, dib[8] = 1, dib[12] = 1, dib[14] = 24;
    Bytes good = dib;
    good.insert(good.end(), {10, 20, 30, 0});
    clipboard->put({{ClipFormat::dib, good}});
    watcher.poll();
    const auto got = viewer.take();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].kind, OutMessage::Kind::Binary);
    EXPECT_EQ((*got[0].binary)[0], 4);
    const auto image = decode_png(Bytes(got[0].binary->begin() + 1, got[0].binary->end()));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rgba, (Bytes{30, 20, 10, 255}));

    Bytes sixteen = good;
    sixteen[14] = 16;
    clipboard->put({{ClipFormat::dib, sixteen}});
    watcher.poll();
    clipboard->put({{ClipFormat::png, small_png(5)}});
    clipboard->set_fail_reads(true);  // data that cannot be read is not sent
    watcher.poll();
    EXPECT_TRUE(texts().empty());
}

TEST_F(ClipboardExchange, APngOfExactly15MiBIsSentAndOneByteMoreIsNot) {
    ClipboardWatcher watcher(hub, state);
    const Bytes at_cap = png_of_size(max_clip_png);
    ASSERT_EQ(at_cap.size(), 15'728'640u);
    ASSERT_TRUE(decode_png(at_cap));  // still a valid picture
    clipboard->put({{ClipFormat::png, png_of_size(max_clip_png + 1)}});
    watcher.poll();
    EXPECT_TRUE(viewer.take().empty());
    clipboard->put({{ClipFormat::png, at_cap}});
    watcher.poll();
    const auto got = viewer.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].binary->size(), at_cap.size() + 1);
}

TEST_F(ClipboardExchange, AViewersPasteIsWrittenAndNeverComesBack) {
    ClipboardWatcher watcher(hub, state);
    set_clipboard(handle, ClipText{"line one\nline two \xe2\x82\xac"});
    EXPECT_EQ(clipboard->contents(),
              (std::map<ClipFormat, Bytes>{{ClipFormat::text, text16("line one\nline two \xe2\x82\xac")}}));
    EXPECT_EQ(*hub->last_clip.copy(), "line one\nline two \xe2\x82\xac");
    watcher.poll();  // our own write
    // Another program puts the same text back: still no echo.
    clipboard->put({{ClipFormat::text, text16("line one\nline two \xe2\x82\xac")}});
    watcher.poll();

    const Bytes png = *encode_png(2, 1, Bytes{1, 2, 3, 255, 4, 5, 6, 128});
    set_clipboard(handle, ClipPng{png});
    const auto contents = clipboard->contents();
    EXPECT_EQ(contents.at(ClipFormat::png), png);  // as the viewer sent it
    EXPECT_EQ(contents.at(ClipFormat::dib), png_to_dib(png));
    watcher.poll();
    clipboard->put({{ClipFormat::png, png}});
    watcher.poll();
    EXPECT_TRUE(texts().empty());

    // A PNG that cannot be decoded still goes on as "PNG", alone.
    set_clipboard(handle, ClipPng{Bytes{1, 2, 3}});
    EXPECT_EQ(clipboard->contents(), (std::map<ClipFormat, Bytes>{{ClipFormat::png, Bytes{1, 2, 3}}}));
    // A later change by another program is sent again.
    clipboard->put({{ClipFormat::text, text16("new")}});
    watcher.poll();
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"d":"new","t":"clip"})"});
}

TEST_F(ClipboardExchange, SwitchedOffOrBusyAPasteChangesNothing) {
    pylk::testing::LogCapture log({"pylk::desktop"});
    clipboard->put({{ClipFormat::text, text16("kept")}});
    const auto before = clipboard->contents();
    set_clipboard(ClipboardHandle{hub, state, false}, ClipText{"off"});
    EXPECT_EQ(clipboard->contents(), before);
    EXPECT_EQ(log.text(), "");

    clipboard->set_busy(true);
    set_clipboard(handle, ClipText{"busy"});
    EXPECT_EQ(clipboard->contents(), before);
    EXPECT_FALSE(hub->last_clip.copy());
    EXPECT_NE(log.text().find("warning pylk::desktop: clipboard busy; paste dropped"), std::string::npos);

    // The watcher skips a change it cannot open for, and does not retry it.
    ClipboardWatcher watcher(hub, state);
    clipboard->put({{ClipFormat::text, text16("missed")}});
    watcher.poll();
    clipboard->set_busy(false);
    watcher.poll();
    EXPECT_TRUE(texts().empty());
}

}  // namespace
}  // namespace pylk::desktop
