#include "cli/scrape_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace unitscope::cli {
namespace {

TEST(ValidateURITest, AcceptsHttpAndHttpsInAnyCase) {
  for (const char* uri :
       {"http://localhost:9100/metrics", "https://example.com", "HTTP://Example.COM/metrics",
        "hTTpS://[::1]:9100/m?x=1", "http://user:pa%20ss@host/p%20q", "http://[fe80::1%25eth0]:80/",
        "http:/relative-to-root", "https://h\xC3\xA9st/"}) {
    Status valid = ValidateURI(uri);
    EXPECT_TRUE(valid.ok()) << uri << ": " << valid.error().text;
  }
}

TEST(ValidateURITest, NamesWhatIsWrong) {
  struct Case {
    std::string uri;
    std::string error;
  } cases[] = {
      {"ftp://example.com", "unsupported scheme: ftp"},
      {"FTP://example.com", "unsupported scheme: ftp"},
      {"host:9100", "unsupported scheme: host"},
      {"mailto:someone", "unsupported scheme: mailto"},
      {"/metrics", "unsupported scheme: "},
      {"*", "unsupported scheme: "},
      {"127.0.0.1:9100", "invalid URI format: parse \"127.0.0.1:9100\": invalid URI for request"},
      {"localhost/metrics",
       "invalid URI format: parse \"localhost/metrics\": invalid URI for request"},
      {"", "invalid URI format: parse \"\": empty url"},
      {"://x", "invalid URI format: parse \"://x\": missing protocol scheme"},
      {"http://x\n", "invalid URI format: parse \"http://x\\n\": invalid control character in URL"},
      {"http://[::1/", "invalid URI format: parse \"http://[::1/\": missing ']' in host"},
      {"http://h:port/",
       "invalid URI format: parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://[::1]x/",
       "invalid URI format: parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://a b/",
       "invalid URI format: parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h%41/", "invalid URI format: parse \"http://h%41/\": invalid URL escape \"%41\""},
      {"http://h/%zz", "invalid URI format: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "invalid URI format: parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://us er@h/", "invalid URI format: parse \"http://us er@h/\": invalid userinfo"},
  };
  for (const Case& c : cases) {
    Status valid = ValidateURI(c.uri);
    ASSERT_FALSE(valid.ok()) << c.uri;
    EXPECT_EQ(valid.error().text, c.error);
  }
}

}  // namespace
}  // namespace unitscope::cli
