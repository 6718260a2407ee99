// The relay's own pages for supporters speak the browser's language of German and English,
// German unless the browser ranks English higher.
#include "relay.h"
#include "supporter_pages.h"
#include "supporter_session.h"

#include <gtest/gtest.h>

namespace relay_test {
namespace {

using nimbra::relay::Language;
using nimbra::relay::page_language;

TEST(PageLanguage, EnglishOnlyWhenTheBrowserRanksItAboveGerman) {
    struct Case {
        std::vector<std::string> headers;
        Language expected;
    };
    const Case cases[] = {
        {{}, Language::de},
        {{""}, Language::de},
        {{"de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"}, Language::de},
        {{"en-US,en;q=0.9"}, Language::en},
        {{"EN"}, Language::en},
        {{"en-GB;q=0.8, de;q=0.9"}, Language::de},
        {{"de;q=0.5, en;q=0.6"}, Language::en},
        {{"en, de"}, Language::de},          // the same weight: the product's language
        {{"fr-FR,fr;q=0.9"}, Language::de},  // neither
        {{"fr, en;q=0.5"}, Language::en},
        {{"*"}, Language::de},
        {{"de;q=0, *;q=0.1"}, Language::en},  // German refused, anything else taken
        {{"en;q=0"}, Language::de},
        {{"en;q=2, de;q=0.1"}, Language::de},  // a weight out of range counts as not named
        {{"en;q=0.5x"}, Language::de},
        {{"en;level=1;q=0.9, de;q=0.8"}, Language::en},
        {{"de;q=0.5", "en"}, Language::en},  // every header counts
        {{",,;,en-US"}, Language::en},
    };
    for (const auto& c : cases) {
        http::fields fields;
        std::string shown;
        for (const auto& h : c.headers) {
            fields.insert(http::field::accept_language, h);
            shown += "[" + h + "]";
        }
        EXPECT_EQ(page_language(fields), c.expected) << shown;
    }
}

// Loads `target` with `accept_language` (none when empty) and checks the page's status,
// language and title.
void expect_page(Session& s, const std::string& target, const std::string& cookie, const std::string& accept_language,
                 unsigned status, const std::string& lang, const std::string& title) {
    SCOPED_TRACE(target + " [" + accept_language + "]");
    Browser browser(s.rt, s.relay->port());
    auto request = Browser::get(target, cookie);
    if (!accept_language.empty()) request.set(http::field::accept_language, accept_language);
    auto page = browser.must(request);
    EXPECT_EQ(page.result_int(), status);
    EXPECT_EQ(page[http::field::content_language], lang);
    EXPECT_NE(page.body().find("<html lang=\"" + lang + "\">"), std::string::npos) << page.body();
    EXPECT_NE(page.body().find("<title>" + title + "</title>"), std::string::npos) << page.body();
}

TEST(SupporterPages, WaitingDeclinedAndUnknownInTheBrowsersLanguage) {
    Session s(false);
    Browser ana(s.rt, s.relay->port());
    const auto first = ana.must(Browser::get(s.url("?name=Ana")));
    EXPECT_NE(first.body().find("<title>Warten auf den Benutzer</title>"), std::string::npos) << first.body();
    const std::string cookie = cookie_of(first);
    struct Case {
        std::string target, cookie, accept_language;
        unsigned status;
        std::string lang, title;
    };
    const Case before[] = {
        {s.url(), cookie, "en-US,en;q=0.9", 200, "en", "Waiting for the user"},
        {s.url(), cookie, "de-DE,en;q=0.5", 200, "de", "Warten auf den Benutzer"},
        {"/s/000000x/", "", "de-DE", 404, "de", "Unbekannte Sitzung"},
        {"/s/000000x/", "", "en", 404, "en", "Unknown session"},
        {"/s/123456", "", "fr", 308, "de", "Verschoben"},
    };
    for (const auto& c : before) expect_page(s, c.target, c.cookie, c.accept_language, c.status, c.lang, c.title);

    const auto asked = s.pc.next_control<control::SessionRequest>();
    s.pc.send(ControlMsg{control::SessionDecision{asked.request_id, false}});
    ASSERT_TRUE(test_support::eventually([&] { return s.relay->sessions()[0].requests[0].accepted.has_value(); }));
    expect_page(s, s.url(), cookie, "", 403, "de", "Abgelehnt");
    expect_page(s, s.url(), cookie, "en", 403, "en", "Declined");
}

}  // namespace
}  // namespace relay_test
