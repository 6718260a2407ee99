// The usage text of -h/--help and the version line of -V/--version.
#include "options/usage.h"

#include <string>

namespace pylk {
namespace {

// The general part carries the marker ADDR_DEFAULT where the default listen address
// goes, so the text and start-up can never disagree about it.
constexpr const char* usage_general = R"USAGE(
Usage: pylk [--flag=value]...

Streams this machine's desktop to a browser at http://ADDR:PORT/ as H.264 over a
WebSocket, and prints a link that signs you in. Flags take --name=value or
--name value; true/false flags also work on their own (--read-only).

Server:
  --addr, --port                listen address (default ADDR_DEFAULT, 6901)
  --title                       the page's title (default: Pylk Computer Stream)
  --favicon                     the page's icon: an .ico, .png, .gif, .webp or .svg
                                file (default: pylk's own)
  --allowed-hosts               host names to answer for besides IP addresses and
                                localhost (.example.com covers subdomains, * any)
  --allowed-origins             other sites whose pages may connect (* any)
  --tls                         serve HTTPS with a self-signed certificate, made once
                                and kept (PYLK_TLS_DIR, else %LOCALAPPDATA%\pylk or
                                ~/.config/pylk)
  --tls-cert, --tls-key         serve HTTPS with this PEM certificate chain and key

Login:
  --enable-basic-auth           ask for a password (default true)
  --basic-auth-password         the password (default: $PYLK_PASSWORD, else one is
                                made up and printed at startup)
  --basic-auth-user             the user name a browser's sign-in has to give
                                (default: any)

Video:
  --framerate                   max frames per second (default 60)
  --crf                         base quality (default 24)
  --max-kbps, --min-kbps        adaptive bitrate ceiling and floor
                                (default 30000, 2000)
  --preset                      x264 preset (default ultrafast)
  --encoder-threads             x264 sliced threads (default min(4, cores/4))
  --adaptive-threads            encode on one thread, fanning out only under
                                sustained heavy motion (default false)
  --paintover-crf, --paintover-burst, --paintover-delay-ms
                                sharpening once the screen goes still
                                (default 16, 3, 150)
  --stripes                     encode the screen as N independent streams
                                (experimental, default 1)
  --convert-threads, --coalesce-us
                                tuning (default 4, 0)
)USAGE";

constexpr const char* usage_desktop = R"USAGE(
Desktop (this PC's screen):
  --display                     display to stream, by index (0 is the primary)
  --enable-clipboard            true, in, out or false (default true)
  --audio-enabled               system audio (default true)
  --audio-device-name           output device whose sound to stream
                                (default: the default output device)
  --audio-bitrate               Opus bitrate (default 128000)
  --microphone-enabled          the browser's microphone into the PC
                                (default false)
  --microphone-device           output device to play it into (default: the
                                first virtual cable found)
  --enable-resize               the display follows the viewer's window
                                (default false)
  --resize-scale                display pixels per CSS pixel (default: the
                                display's scaling)
  --read-only                   viewers only watch (default false)
  --scroll-px-per-notch         pixels one wheel notch scrolls (default 180)
)USAGE";

constexpr const char* usage_files = R"USAGE(
Files and recordings:
  --file-transfers              upload, download, upload,download or none
                                (default upload,download)
  --files-root                  folder the Files panel can see (default $HOME)
  --upload-dir                  folder under the root that uploads go to
                                (default Downloads)
  --max-upload-mb               largest upload, 0 for no limit (default 0)
  --max-record-seconds          longest recording (default 300)

  -h, --help                    print this and exit
  -V, --version                 print the version and exit

Agents and scripts can use GET /screenshot, /record and /wait; see README.md#agents-and-scripts
)USAGE";

}  // namespace

std::string version_line() { return std::string("pylk ") + version + "\n"; }

std::string usage_text() {
    std::string general = usage_general;
    const std::string marker = "ADDR_DEFAULT";
    for (auto at = general.find(marker); at != std::string::npos; at = general.find(marker, at)) {
        general.replace(at, marker.size(), default_addr);
        at += std::string_view(default_addr).size();
    }
    // One string appended to in place: a chain of `+` moves each temporary into the next,
    // and GCC 12 at -O2 reads that move's short-string copy as an overread of the temporary.
    std::string text = "pylk ";
    text += version;
    text += ": low-latency desktop streaming for the browser.\n";
    text += general;
    text += usage_desktop;
    text += usage_files;
    return text;
}

}  // namespace pylk
