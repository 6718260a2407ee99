#include "supporter_pages.h"

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace nimbra::relay {
namespace http = boost::beast::http;
namespace {

struct Text {
    std::string_view title, body;
};

struct PageTexts {
    http::status status;
    Text de, en;
};

const PageTexts& texts_of(Page page) {
    using S = http::status;
    static const PageTexts not_found{
        S::not_found, {"Nicht gefunden", "Diese Seite gibt es nicht."}, {"Not found", "Not found."}};
    static const PageTexts moved{
        S::permanent_redirect, {"Verschoben", "Weiter zur Seite der Sitzung."}, {"Moved", "See the session's page."}};
    static const PageTexts unknown_session{
        S::not_found,
        {"Unbekannte Sitzung", "Es gibt keine Support-Sitzung mit dieser Support-ID."},
        {"Unknown session", "There is no support session with this code."}};
    static const PageTexts no_pc{
        S::service_unavailable,
        {"Nicht verbunden",
         "Der PC dieser Support-Sitzung ist gerade nicht verbunden; diese Seite versucht es weiter."},
        {"Not connected", "The PC of this support session is not connected right now; this page tries again."}};
    static const PageTexts waiting{
        S::ok,
        {"Warten auf den Benutzer",
         "Der Benutzer am PC wird gefragt, ob er die Verbindung annimmt; diese Seite versucht es weiter."},
        {"Waiting for the user", "Waiting for the user at the PC to accept the connection."}};
    static const PageTexts declined{S::forbidden,
                                    {"Abgelehnt", "Der Benutzer am PC hat die Verbindung abgelehnt."},
                                    {"Declined", "The user at the PC declined the connection."}};
    static const PageTexts not_admitted{S::forbidden,
                                        {"Nicht zugelassen", "Der Benutzer am PC hat diesen Browser nicht zugelassen."},
                                        {"Not admitted", "The user at the PC has not admitted this browser."}};
    static const PageTexts rate_limited{
        S::too_many_requests,
        {"Zu viele Anfragen", "Zu viele Anfragen von dieser Adresse; diese Seite versucht es gleich wieder."},
        {"Too many requests", "Too many requests from this address; this page tries again shortly."}};
    static const PageTexts already_waiting{
        S::too_many_requests,
        {"Anfrage wartet bereits", "Eine Anfrage von dieser Adresse wartet schon auf den Benutzer am PC."},
        {"A request is waiting", "A request from this address is already waiting for the user at the PC."}};
    static const PageTexts too_many_waiting{
        S::too_many_requests,
        {"Zu viele wartende Anfragen",
         "Beim Benutzer am PC warten schon zu viele Anfragen; diese Seite versucht es gleich wieder."},
        {"Too many requests waiting",
         "Too many requests are waiting for the user at the PC; this page tries again shortly."}};
    static const PageTexts too_many_connections{
        S::service_unavailable,
        {"Zu viele Verbindungen",
         "Diese Support-Sitzung hat zu viele Verbindungen; diese Seite versucht es gleich wieder."},
        {"Too many connections", "This support session has too many connections; this page tries again shortly."}};
    static const PageTexts bad_request{S::bad_request,
                                       {"Ungültige Anfrage", "Die Adresse ist kein gültiges UTF-8."},
                                       {"Bad request", "The address is not valid UTF-8."}};
    static constexpr std::string_view gateway_de = "Keine Antwort vom PC";
    static const PageTexts pc_gone{
        S::bad_gateway, {gateway_de, "Der PC ist nicht verbunden."}, {"Bad gateway", "The PC is not connected."}};
    static const PageTexts stream_ended{
        S::bad_gateway, {gateway_de, "Die Verbindung zum PC wurde beendet."}, {"Bad gateway", "The stream ended."}};
    static const PageTexts pc_unreadable{S::bad_gateway,
                                         {gateway_de, "Die Antwort des PCs ist unlesbar."},
                                         {"Bad gateway", "The PC's answer is unreadable."}};
    static const PageTexts pc_no_answer{
        S::bad_gateway, {gateway_de, "Der PC hat nicht geantwortet."}, {"Bad gateway", "The PC gave no answer."}};
    static const PageTexts pc_error{S::bad_gateway, {gateway_de, "Der PC meldet:"}, {"Bad gateway", ""}};
    switch (page) {
        case Page::not_found:
            return not_found;
        case Page::moved:
            return moved;
        case Page::unknown_session:
            return unknown_session;
        case Page::no_pc:
            return no_pc;
        case Page::waiting:
            return waiting;
        case Page::declined:
            return declined;
        case Page::not_admitted:
            return not_admitted;
        case Page::rate_limited:
            return rate_limited;
        case Page::already_waiting:
            return already_waiting;
        case Page::too_many_waiting:
            return too_many_waiting;
        case Page::too_many_connections:
            return too_many_connections;
        case Page::bad_request:
            return bad_request;
        case Page::pc_gone:
            return pc_gone;
        case Page::stream_ended:
            return stream_ended;
        case Page::pc_unreadable:
            return pc_unreadable;
        case Page::pc_no_answer:
            return pc_no_answer;
        case Page::pc_error:
            return pc_error;
    }
    return not_found;
}

std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The weight of a "q=" parameter ("0", "0.8", "1.000"), in thousandths; nothing when it is
// malformed.
std::optional<int> weight_of(std::string_view q) {
    if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
    const int whole = q[0] - '0';
    if (q.size() == 1) return whole * 1000;
    if (q[1] != '.' || q.size() > 5) return std::nullopt;
    int thousandths = 0;
    for (std::size_t i = 2; i < 5; ++i) {
        const char c = i < q.size() ? q[i] : '0';
        if (c < '0' || c > '9') return std::nullopt;
        thousandths = thousandths * 10 + (c - '0');
    }
    if (whole == 1 && thousandths != 0) return std::nullopt;
    return whole * 1000 + thousandths;
}

}  // namespace

Language page_language(const http::fields& request) {
    int german = -1, english = -1, any = -1;  // thousandths; -1: not named
    const auto [first, last] = request.equal_range(http::field::accept_language);
    for (auto header = first; header != last; ++header) {
        std::string_view rest = header->value();
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            const auto semicolon = item.find(';');
            const std::string_view range = trim_blanks(item.substr(0, semicolon));
            std::optional<int> weight = 1000;
            std::string_view parameters = semicolon == std::string_view::npos ? "" : item.substr(semicolon + 1);
            while (!parameters.empty()) {
                const auto end = parameters.find(';');
                const std::string_view parameter = trim_blanks(parameters.substr(0, end));
                parameters = end == std::string_view::npos ? "" : parameters.substr(end + 1);
                if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=')
                    weight = weight_of(parameter.substr(2));
            }
            if (!weight) continue;
            const std::string_view primary = range.substr(0, range.find('-'));
            int* slot = iequal(primary, "de")   ? &german
                        : iequal(primary, "en") ? &english
                        : range == "*"          ? &any
                                                : nullptr;
            if (slot) *slot = std::max(*slot, *weight);
        }
    }
    if (german < 0) german = any;
    if (english < 0) english = any;
    return english > german && english > 0 ? Language::en : Language::de;
}

http::response<http::string_body> relay_page(Page page, Language language, bool keep_alive, unsigned refresh_seconds,
                                             std::string_view detail) {
    const PageTexts& texts = texts_of(page);
    const Text& text = language == Language::en ? texts.en : texts.de;
    std::string body(text.body);
    if (!detail.empty()) body = body.empty() ? std::string(detail) : body + " " + std::string(detail);
    http::response<http::string_body> out{texts.status, 11};
    out.set(http::field::content_type, "text/html; charset=utf-8");
    out.set(http::field::cache_control, "no-store");
    out.set(http::field::content_language, language == Language::en ? "en" : "de");
    out.body() = fmt::format(
        "<!doctype html>\n<html lang=\"{}\"><head><meta charset=\"utf-8\">{}<title>{}</title></head>\n"
        "<body><p>{}</p></body></html>\n",
        language == Language::en ? "en" : "de",
        refresh_seconds ? fmt::format("<meta http-equiv=\"refresh\" content=\"{}\">", refresh_seconds) : "",
        html_escape(text.title), html_escape(body));
    out.keep_alive(keep_alive);
    out.prepare_payload();
    return out;
}

}  // namespace nimbra::relay
