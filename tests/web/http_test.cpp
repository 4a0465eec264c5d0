/*
 * Tests the web layer's HTTP primitives one behaviour at a time: ParseForm and QueryEscape for
 * form encoding, Request for splitting the target and reading query, body, cookie and host values,
 * Headers for case-insensitive multi-valued names, and ResponseWriter for status, the default
 * content type and when headers stop changing. Each test builds its objects directly, with no
 * server, and compares returned values.
 */
#include "web/http.h"

#include <gtest/gtest.h>

namespace web {
namespace {

// "+" decodes to a space, escapes decode to raw bytes (here a two-byte UTF-8 letter), empty
// segments between "&&" are skipped, a pair without "=" gets an empty value, and only the first
// "=" splits key from value.
TEST(ParseForm, DecodesLikeAForm) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"a=1&b=two+words", {{"a", "1"}, {"b", "two words"}}},
      {"name=%D0%98%20x%2B", {{"name", "\xD0\x98 x+"}}},
      {"a=1&&b", {{"a", "1"}, {"b", ""}}},
      {"k+ey=v=w", {{"k ey", "v=w"}}},
      {"", {}},
      // A pair with a malformed escape (in its key or value) or a ";" is dropped; the others stay.
      {"bad=%zz&ok=%41", {{"ok", "A"}}},
      {"a=1&bad=%4", {{"a", "1"}}},
      {"bad=%&a=1", {{"a", "1"}}},
      {"b%g1=x&a=1", {{"a", "1"}}},
      {"%=x", {}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"a=1&b=x;&c", {{"a", "1"}, {"c", ""}}},
      {"a=%3B&b=%25", {{"a", ";"}, {"b", "%"}}},
      {"a=%4a%4A", {{"a", "JJ"}}},
      {"a=%zz&a=2", {{"a", "2"}}},
  };
  // The input is streamed after a failure so the broken row is named.
  for (const auto& c : cases) EXPECT_EQ(ParseForm(c.text), c.want) << c.text;
}

TEST(QueryEscape, EscapesLikeForms) {
  // Space becomes "+", while "&", "=", "/" and each byte of "é" become upper-case hex escapes; "~"
  // passes through as is.
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  // The round trip only returns a literal "+" and "%" if QueryEscape escaped them, since ParseForm
  // would otherwise read them as a space and an escape.
  EXPECT_EQ(ParseForm("x=" + QueryEscape("a b&c=+%")).at(0).second, "a b&c=+%");
}

TEST(Request, SplitsTargetAndReadsFirstValues) {
  // Path is percent-decoded while RawQuery and RequestURI keep the escaped bytes; for the repeated
  // key QueryValue returns the first value, "10", and a key with an empty value still counts as
  // present.
  Request r("GET", "/pay%20now/x?sum=10&sum=20&name=a+b&empty=", {}, "", "127.0.0.1:1");
  EXPECT_EQ(r.Path(), "/pay now/x");
  EXPECT_EQ(r.RawQuery(), "sum=10&sum=20&name=a+b&empty=");
  EXPECT_EQ(r.RequestURI(), "/pay%20now/x?sum=10&sum=20&name=a+b&empty=");
  EXPECT_EQ(r.QueryValue("sum"), "10");
  EXPECT_EQ(r.QueryValue("name"), "a b");
  EXPECT_TRUE(r.QueryHas("empty"));
  EXPECT_FALSE(r.QueryHas("missing"));
  EXPECT_EQ(r.QueryValue("missing"), "");
}

// The body is read only for a POST whose media type is form-urlencoded, whatever the header name's
// case or a charset parameter. PostFormValue reads only the body, so "q" is empty there, while
// FormValue falls back to the query for keys the body lacks.
TEST(Request, FormValuePrefersBodyOnlyForUrlEncodedPosts) {
  Headers form;
  form.Set("content-type", "application/x-www-form-urlencoded; charset=utf-8");
  Request post("POST", "/p?a=query&q=1", form, "a=body&a=second", "");
  EXPECT_EQ(post.PostFormValue("a"), "body");
  EXPECT_EQ(post.FormValue("a"), "body");
  EXPECT_EQ(post.FormValue("q"), "1");
  EXPECT_EQ(post.PostFormValue("q"), "");

  Headers json;
  json.Set("Content-Type", "application/json");
  // A JSON POST and, below, a GET with a form content type both leave the body unread.
  Request not_form("POST", "/p?a=query", json, "a=body", "");
  EXPECT_EQ(not_form.FormValue("a"), "query");

  Request get("GET", "/p?a=query", form, "a=body", "");
  EXPECT_EQ(get.FormValue("a"), "query");
}

// Cookie lines are read in order whatever the case of their name, so the last "sid" wins; spaces
// around pairs are trimmed and surrounding double quotes are removed. A missing cookie is nullopt,
// not an empty string.
TEST(Request, LastCookieOfTheNameWins) {
  Headers h;
  h.Add("Cookie", "sid=first; other=x");
  h.Add("cookie", "sid=\"second\"");
  h.Add("Cookie", " a=1 ;sid=third ; b=2");
  Request r("GET", "/", h, "", "");
  EXPECT_EQ(r.Cookie("sid"), "third");
  EXPECT_EQ(r.Cookie("other"), "x");
  EXPECT_EQ(r.Cookie("none"), std::nullopt);

  Headers quoted;
  quoted.Add("Cookie", "sid=\"q\"");
  EXPECT_EQ(Request("GET", "/", quoted, "", "").Cookie("sid"), "q");
}

TEST(Request, HostFromHeaderOrAbsoluteTarget) {
  Headers h;
  h.Set("Host", "portal.example:8080");
  EXPECT_EQ(Request("GET", "/x", h, "", "").Host(), "portal.example:8080");
  // An absolute-form target takes precedence over the Host header and is split into host, path and
  // query.
  Request abs("GET", "http://other.example/y?z=1", h, "", "");
  EXPECT_EQ(abs.Host(), "other.example");
  EXPECT_EQ(abs.Path(), "/y");
  EXPECT_EQ(abs.RawQuery(), "z=1");
}

// Get returns the first of several values; Set replaces every value under the name in any case,
// and Del removes the name.
TEST(Headers, NamesAreCaseInsensitiveAndValuesOrdered) {
  Headers h;
  h.Add("X-Trace", "1");
  h.Add("x-trace", "2");
  EXPECT_EQ(h.Get("X-TRACE"), "1");
  EXPECT_EQ(h.Values("x-Trace"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-TRACE", "3");
  EXPECT_EQ(h.Values("x-trace"), (std::vector<std::string>{"3"}));
  h.Del("x-trace");
  EXPECT_FALSE(h.Has("X-Trace"));
}

// FinalHeaders adds the text/plain default only when a body was written and no Content-Type was
// set, so an empty response has none and a handler's own type, set in any case, is not doubled.
TEST(ResponseWriter, DefaultContentTypeOnlyForABodyWithoutOne) {
  ResponseWriter body;
  body.Write("hi");
  EXPECT_EQ(body.Status(), 200);
  EXPECT_EQ(body.FinalHeaders().Get("Content-Type"), "text/plain; charset=utf-8");

  ResponseWriter empty;
  EXPECT_FALSE(empty.FinalHeaders().Has("Content-Type"));
  EXPECT_EQ(empty.Status(), 200);

  ResponseWriter own;
  own.Header().Set("content-type", "application/json");
  own.Write("{}");
  EXPECT_EQ(own.FinalHeaders().Values("Content-Type"), std::vector<std::string>{"application/json"});
}

// The first WriteHeader fixes the status and the headers to be sent; a second WriteHeader and
// header changes made after it do not reach FinalHeaders.
TEST(ResponseWriter, FirstStatusWinsAndLateHeadersAreIgnored) {
  ResponseWriter w;
  w.Header().Set("Location", "/a");
  w.WriteHeader(302);
  w.WriteHeader(500);
  w.Header().Set("Location", "/b");
  w.Header().Set("Content-Type", "application/json");
  w.Write("moved");
  EXPECT_EQ(w.Status(), 302);
  Headers sent = w.FinalHeaders();
  EXPECT_EQ(sent.Get("Location"), "/a");
  // The late Content-Type did not make it, so the default applies.
  EXPECT_EQ(sent.Get("Content-Type"), "text/plain; charset=utf-8");

  // Write before any WriteHeader commits status 200, so the later 404 is ignored.
  ResponseWriter implicit;
  implicit.Write("x");
  implicit.WriteHeader(404);
  EXPECT_EQ(implicit.Status(), 200);
}

// Headers of a handler that never called Write or WriteHeader still reach FinalHeaders, so an
// empty 200 can set a cookie.
TEST(ResponseWriter, HeadersOfAHandlerThatWroteNothingAreSent) {
  ResponseWriter w;
  w.Header().Set("Set-Cookie", "sid=1");
  EXPECT_EQ(w.FinalHeaders().Get("Set-Cookie"), "sid=1");
}

}  // namespace
}  // namespace web
