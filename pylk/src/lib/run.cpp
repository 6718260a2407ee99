#include "lib/run.h"

#include "access/access.h"
#include "common/log.h"
#include "common/path_text.h"
#include "common/text.h"
#include "common/thread_body.h"
#include "desktop/services.h"
#include "lib/usage.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "server/listener.h"
#include "server/routes.h"
#include "tls/accept.h"
#include "tls/certificate.h"
#include "tls/tls_config.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pylk {
namespace asio = boost::asio;

namespace {

// Threads of the blocking pool: each file-system call, PNG encoding or MP4 build (and
// each folder download) holds one while it runs.
constexpr std::size_t blocking_threads = 16;

std::chrono::nanoseconds record_limit(const Options& options) {
    double seconds = options.option_number("max-record-seconds", 300);
    auto log = common::log::get("pylk");
    if (std::isnan(seconds)) {
        log->warn("--max-record-seconds is not a number; recordings stop after 300 s");
        return std::chrono::seconds(300);
    }
    // Beyond what a duration holds (about 292 years) means no practical limit.
    if (seconds >= 9.2e9) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

asio::awaitable<void> shutdown_task(std::shared_ptr<Hub> hub, std::shared_ptr<platform::InterruptWatch> interrupt) {
    co_await interrupt->wait();
    auto log = common::log::get("pylk");
    if (!interrupt->error().empty()) {
        log->warn("Ctrl+C cannot be caught ({}); serving without a shut-down path", interrupt->error());
        co_return;
    }
    log->info("shutting down");
    {
        auto tx = hub->input_tx.lock();
        if (*tx) (*tx)->send(input::ReleaseAllAtExit{});
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
    exit_process(0);
}

// One worker of the server's io_context. A handler that throws must not end the
// process with an abort: the error is logged and the worker serves on.
void serve_io(asio::io_context& io, const std::string& name) {
    for (bool stopped = false; !stopped;) {
        common::run_thread_body(
            name,
            [&] {
                io.run();
                stopped = true;
            },
            [](const std::string& error) { common::log::get("pylk")->error("{}; serving on", error); });
    }
}

}  // namespace

void exit_process(int code) {
    common::log::flush_all();
    std::fflush(nullptr);
    std::_Exit(code);
}

VideoConfig video_config(const Options& options, unsigned processors) {
    VideoConfig c;
    c.display = options.option_text("display");
    // A framerate of 0, nan or inf would break the frame period.
    c.framerate = std::clamp<std::uint32_t>(number_to_u32(options.option_number("framerate", 60)), 1, 240);
    c.preset = options.option_text("preset", "ultrafast");
    unsigned cores = processors == 0 ? 4 : processors;
    std::uint32_t threads = cores < 4 ? 1 : std::min<std::uint32_t>(4, cores / 4);
    c.encoder_threads = static_cast<std::uint32_t>(options.option_unsigned("encoder-threads", threads, 32));
    c.convert_threads = options.option_unsigned("convert-threads", 4, 64);
    c.crf = number_to_f32(options.option_number("crf", 24));
    if (options.has("max-kbps")) {
        c.max_kbps = number_to_u32(options.option_number("max-kbps", 30000));
    } else {
        c.max_kbps = number_to_u32(options.option_number("video-bitrate", 30000));
    }
    c.paintover_crf = number_to_f32(options.option_number("paintover-crf", 16));
    c.paintover_burst = number_to_u32(options.option_number("paintover-burst", 3));
    c.paintover_delay_ms = number_to_u64(options.option_number("paintover-delay-ms", 150));
    c.min_kbps = number_to_u32(options.option_number("min-kbps", 2000));
    c.stripes = number_to_u32(options.option_number("stripes", 1));
    c.adaptive_threads = options.option_flag("adaptive-threads", false);
    c.coalesce = std::chrono::microseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
        number_to_u64(options.option_number("coalesce-us", 0)), std::numeric_limits<std::int64_t>::max())));
    return c;
}

FilesConfig files_config(const Options& options, bool read_only, const EnvLookup& env) {
    FilesConfig f;
    std::optional<std::string> root = options.option_text("files-root");
    if (!root) root = utf8_env(env, "HOME");
    if (!root) root = utf8_env(env, "USERPROFILE");
    if (!root) root = "/";
    // The text is UTF-8 (an option, or a variable read as UTF-8) on every system.
    const std::filesystem::path written = common::path_from_utf8(*root);
    auto canonical = platform::canonical_path(written);
    f.root = canonical ? canonical.value() : written;

    std::string_view dir = options.get("upload-dir").value_or("Downloads");
    while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    f.upload_dir = std::string(dir);
    f.max_upload_bytes = number_to_u64(options.option_number("max-upload-mb", 0) * 1048576.0);

    auto transfers = split_comma_list(options.get("file-transfers").value_or("upload,download"));
    bool upload = false, download = false;
    for (const auto& piece : transfers) {
        upload = upload || piece == "upload";
        download = download || piece == "download";
    }
    f.upload = upload && !read_only;
    f.download = download;
    return f;
}

std::string printed_address(std::string_view scheme, std::string_view address, std::uint16_t port) {
    if (address == "0.0.0.0" || address == "::") return fmt::format("{}://localhost:{}/", scheme, port);
    if (address.find(':') != std::string_view::npos) return fmt::format("{}://[{}]:{}/", scheme, address, port);
    return fmt::format("{}://{}:{}/", scheme, address, port);
}

std::string signin_banner(const AuthSettings* auth, std::string_view printed) {
    if (!auth)
        return fmt::format("login off (--enable-basic-auth=false): anyone who reaches {} can use this desktop",
                           printed);
    if (!auth->generated)
        return fmt::format("login on: sign in at {} with the password, or open {}?token=<password>", printed, printed);
    // A made-up password is handed over by this link; it is hexadecimal, nothing to escape.
    return fmt::format(
        "open {}?token={} to sign in (the password is {}; choose one with --basic-auth-password or PYLK_PASSWORD)",
        printed, auth->password, auth->password);
}

int run(const Options& options, const DesktopServices& desktop) {
    auto log = common::log::get("pylk");
    const EnvLookup env = [](const char* name) { return platform::environment_variable(name); };

    // As many I/O threads as processors pylk may run on: more only take turns waking up.
    const unsigned workers = std::max(1u, platform::usable_processor_count());
    asio::io_context io(static_cast<int>(workers));

    // 1. Displays.
    init_displays(options);
    // 2. Listen address.
    const std::string address = options.option_text("addr", default_addr);
    const auto port = static_cast<std::uint16_t>(options.option_unsigned("port", 6901, 16));
    // 3-4. Video settings.
    VideoConfig video = video_config(options, platform::processor_count());
    // 5. Clipboard directions and audio.
    const std::string clipboard = options.option_text("enable-clipboard", "true");
    const bool clip_in = clipboard == "in" || clipboard == "true";
    const bool clip_out = clipboard == "out" || clipboard == "true";
    const bool audio_enabled = options.option_flag("audio-enabled", true);
    // 6. The Hub.
    auto hub_result = new_hub();
    if (!hub_result) {
        log->error("{}", hub_result.error());
        exit_process(1);
    }
    std::shared_ptr<Hub> hub = hub_result.value();
    // 7. Read-only and resizing. A value other than a true or false word keeps read-only on.
    auto read_only_flag = option_safe_flag(options, "read-only", false, true, "keeping read-only on");
    if (read_only_flag.warning) log->warn("{}", *read_only_flag.warning);
    const bool read_only = read_only_flag.value;
    const bool enable_resize = options.option_flag("enable-resize", false);
    std::optional<DisplayModes> modes;
    if (enable_resize) {
        if (read_only) {
            log->warn("--enable-resize is ignored with --read-only: viewers can't resize the desktop");
        } else if (auto listed = list_display_modes(video.display); !listed) {
            log->warn("dynamic resolution unavailable: {}", listed.error());
        } else {
            log->info("dynamic resolution on, up to {}x{}", listed->largest.width, listed->largest.height);
            modes = std::move(listed.value());
        }
    }
    // 8. Resize scale.
    const double resize_scale = options.option_number("resize-scale", display_scale());
    // 9. Video.
    if (auto started = start_video(video, hub, modes); !started) {
        log->error("video init failed: {}", started.error());
        exit_process(1);
    }
    // 10. Rounded corners only exist on X11 desktops.
    bool round_corners = number_to_u16(options.option_number("round-corners", 0)) != 0;
    bool round_windows = false;
    if (auto list = options.get("round-windows")) {
        for (const auto& entry : split_comma_list(*list)) {
            auto colon = entry.find(':');
            if (colon != std::string::npos && parse_unsigned(std::string_view(entry).substr(colon + 1), 16))
                round_windows = true;
        }
    }
    if (round_corners || round_windows) log->info("--round-corners/--round-windows only apply to X11 desktops");
    // 11. Cursor and clipboard.
    std::optional<ClipboardHandle> clipboard_handle;
    if (auto watchers = desktop.start_desktop_watchers(video.display, hub, clip_in, clip_out); !watchers) {
        log->error("cursor/clipboard init failed: {}", watchers.error());
    } else {
        clipboard_handle = std::move(watchers.value());
    }
    // 12. Input.
    const double px_per_notch = options.option_number("scroll-px-per-notch", 180);
    if (auto input = desktop.start_input(video.display, clipboard_handle, px_per_notch); !input) {
        log->error("input init failed: {}", input.error());
    } else {
        *hub->input_tx.lock() = std::move(input.value());
    }
    // 13. System audio.
    if (audio_enabled) {
        auto device = options.option_text("audio-device-name", "output.monitor");
        auto bitrate = number_to_i32(options.option_number("audio-bitrate", 128000));
        if (auto started = desktop.start_audio(device, bitrate, hub); !started)
            log->error("audio init failed: {}", started.error());
    }
    // 14. File transfers.
    auto files = std::make_shared<const FilesConfig>(files_config(options, read_only, env));
    log->info("file transfer: {} under {}", options.get("file-transfers").value_or("upload,download"),
              common::path_to_utf8(files->root));
    // 15. Microphone.
    std::optional<common::Sender<MicMessage>> mic_tx;
    if (options.option_flag("microphone-enabled", false)) {
        if (auto device = desktop.pick_mic_device(options.option_text("microphone-device"))) {
            if (auto mic = desktop.start_microphone(*device, hub); !mic) {
                log->error("microphone init failed: {}", mic.error());
            } else {
                mic_tx = std::move(mic.value());
            }
        }
    }
    // 16. What every hello announces.
    hub->hello_extras.with([&](nlohmann::json& extras) {
        extras["os"] = platform::os_name();
        extras["audio"] = audio_enabled;
        extras["mic"] = mic_tx.has_value();
        if (read_only) extras["readOnly"] = true;
        extras["files"] = {
            {"upload", files->upload}, {"download", files->download}, {"dir", files->upload_dir}, {"drop", false}};
        if (modes) {
            extras["resize"] = {
                {"scale", std::isfinite(resize_scale) ? nlohmann::json(resize_scale) : nlohmann::json()}};
        }
    });
    // 17. The page's icon.
    auto favicon = load_favicon(options.option_text("favicon"));
    if (!favicon) {
        log->error("{}", favicon.error());
        exit_process(1);
    }
    // 18-21. Shared state.
    AppState state;
    state.started = Clock::now();
    state.recordings = std::make_shared<Recordings>(hub, record_limit(options));
    state.index_html = render_index(options.option_text("title", "Pylk Computer Stream"));
    state.mic_tx = std::move(mic_tx);
    state.hub = hub;
    state.files = files;
    state.blocking = std::make_shared<common::BlockingPool>(blocking_threads);
    state.favicon = std::move(favicon.value());
    state.audio_enabled = audio_enabled;
    state.resize_enabled = enable_resize && !read_only;
    state.read_only = read_only;
    // 22. Host and origin checks.
    auto access = std::make_shared<const AccessPolicy>(
        access_policy(options.get("allowed-hosts"), options.get("allowed-origins")));
    // 23-24. Routes inside the sign-in layer, inside the host/origin layer.
    auto auth = auth_settings(options, env);
    http::Handler handler = build_router(state).as_handler();
    handler = auth ? login_middleware(auth)(handler) : everyone_signed_in()(handler);
    handler = access_middleware(access)(handler);
    // 25. TLS.
    auto tls_settings =
        tls::tls_config(options, tls::certificate_names(env, address, options.get("allowed-hosts")), env);
    if (!tls_settings) {
        std::fprintf(stderr, "error: %s\n", tls_settings.error().c_str());
        exit_process(1);
    }
    const std::string scheme = *tls_settings ? "https" : "http";
    // 26. The listener.
    auto acceptor = http::bind_listener(io, address, port);
    if (!acceptor) {
        std::fprintf(stderr, "error: %s\n", acceptor.error().c_str());
        exit_process(1);
    }
    // 29 (taken over early). Ctrl+C: from here on an interrupt is queued for the shut-down
    // task instead of ending the process, so a Ctrl+C right after the banner (or before
    // the first request is served) still shuts down cleanly.
    auto interrupt = std::make_shared<platform::InterruptWatch>(io.get_executor());
    // 27-28. Where to find us: with --port=0 the system chose the port, so name the one bound.
    boost::system::error_code bound_ec;
    const auto bound = acceptor->local_endpoint(bound_ec);
    const std::uint16_t listening_port = bound_ec ? port : bound.port();
    log->info("listening on {}://{}:{}", scheme, address, listening_port);
    const std::string printed = printed_address(scheme, address, listening_port);
    log->info("{}", signin_banner(auth.get(), printed));
    // 29. The shut-down task.
    asio::co_spawn(io, shutdown_task(hub, interrupt), asio::detached);
    // 30. Serve.
    auto server = *tls_settings ? tls::serve_tls(std::move(acceptor.value()), *tls_settings, handler)
                                : http::serve_plain(std::move(acceptor.value()), handler);
    asio::co_spawn(io, std::move(server), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "error: the HTTP server ended: %s\n", ex.what());
        } catch (...) {
            std::fprintf(stderr, "error: the HTTP server ended: an exception that is not a std::exception\n");
        }
        exit_process(1);
    });

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io, i] { serve_io(io, fmt::format("io-{}", i)); });
    serve_io(io, "io-0");
    for (auto& t : threads) t.join();
    return 0;
}

}  // namespace pylk
