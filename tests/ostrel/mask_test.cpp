// Tests of the masking of secrets in free texts, declarations and connection strings.
#include "ostrel/mask.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Mask, SecretNames) {
  // A name is secret for what its value is, whatever its case or separators.
  for (const char* name : {"pass",
                           "PASSWORD",
                           "passwd",
                           "pwd",
                           "Auth",
                           "secret",
                           "token",
                           "redis-pass",
                           "mqtt_password",
                           "accessToken",
                           "client.secret",
                           "db.Password",
                           "api_token",
                           "SECRET",
                           "mqtt-pass",
                           "mqttPass",
                           "MQTTPass",
                           "api-key",
                           "apiKey",
                           "APIKey",
                           "sign_key",
                           "signKey",
                           "signkey",
                           "signingKeys",
                           "APIKEY",
                           "private-key",
                           "privKey",
                           "credential",
                           "aws.Credentials",
                           "passphrase",
                           "Authorization",
                           "dbpassword",
                           "secretKey"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  // A key that names or orders something is no secret.
  for (const char* name : {"user",      "bypass", "author",  "passage",   "id",      "",
                           "type",      "monkey", "keyword", "host",      "region",  "port",
                           "passenger", "key",    "keys",    "redis-key", "sortKey", "primaryKey",
                           "keyfields", "hotkey", "signal",  "apiUrl",    "privacy"}) {
    EXPECT_FALSE(IsSecretName(name)) << name;
  }
}

TEST(Mask, MaskSecrets) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"no secrets here: a=1", "no secrets here: a=1"},
      // JSON members, compact and indented, texts and numbers
      {R"({"id":"p1","pass":"s3cret","user":"u"})", R"({"id":"p1","pass":"****","user":"u"})"},
      {"{\r\n\t\"Password\": \"a \\\"q\\\" b\",\r\n\t\"port\": 2101\r\n}",
       "{\r\n\t\"Password\": \"****\",\r\n\t\"port\": 2101\r\n}"},
      {R"({"token": 123456, "n": 1})", R"({"token": ****, "n": 1})"},
      {R"({"pass": null, "auth": {"user": "a"}})", R"({"pass": null, "auth": {"user": "a"}})"},
      // keys that name something stay, keys of a secret kind go
      {R"({"redis-key":"pos:1","sortKey":"t","key":"v1","signKey":"k1"})",
       R"({"redis-key":"pos:1","sortKey":"t","key":"v1","signKey":"****"})"},
      // a declaration held as an escaped JSON text inside another
      {R"({"conf":"{\"pwd\":\"x y\",\"a\":1}"})", R"({"conf":"{\"pwd\":\"****\",\"a\":1}"})"},
      // name=value and name: value pairs
      {"user=a&pass=b c&x=1", "user=a&pass=**** c&x=1"},
      {"auth=src;host=h", "auth=****;host=h"},
      {"secret: abc\nnext", "secret: ****\nnext"},
      {"if pass==1", "if pass==1"},
      // user information of URLs and connection strings
      {"ntrip://u:pw@caster:2101/MP", "ntrip://u:****@caster:2101/MP"},
      {"tcp://srcpw@host:2101/MP", "tcp://****@host:2101/MP"},
      {"dial root:pa@ss@tcp(127.0.0.1:3306)/db", "dial root:****@tcp(127.0.0.1:3306)/db"},
      {R"({"url":"mqtt://u:p@broker/t"})", R"({"url":"mqtt://u:****@broker/t"})"},
      {"mail a@b.example, path /x@y, u:@host", "mail a@b.example, path /x@y, u:@host"},
      {"at 12:00 :x@y", "at 12:00 :x@y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecrets(c.text), c.want) << c.text;
    EXPECT_EQ(MaskSecrets(c.want), c.want) << "masking twice changes nothing: " << c.want;
  }
}

TEST(Mask, MaskUserInfo) {
  EXPECT_EQ(MaskUserInfo("ntrip://u:s@host:1/MP"), "ntrip://u:****@host:1/MP");
  EXPECT_EQ(MaskUserInfo("s@host"), "****@host");
  EXPECT_EQ(MaskUserInfo("host:1/path@x"), std::nullopt);
  EXPECT_EQ(MaskUserInfo("u:@host"), std::nullopt);
}

TEST(Mask, MaskConnKeyPasswords) {
  struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"", ""},
      {"connstr=127.0.0.1%3A2101&user=a+b", "connstr=127.0.0.1%3A2101&user=a+b"},
      {"connstr=x&pass=s%26t&user=u", "connstr=x&pass=****&user=u"},
      {"Password=p&auth=src&pwd=", "Password=****&auth=****&pwd="},
      {"token=t&client_secret=c", "token=****&client_secret=****"},
      {"connstr=ntrip%3A%2F%2Fu%3As3cret%40host%3A2101%2FMP",
       "connstr=ntrip%3A%2F%2Fu%3A****%40host%3A2101%2FMP"},
      {"connstr=tcp%3A%2F%2Fsrcpw%40host%3A2101%2FMP",
       "connstr=tcp%3A%2F%2F****%40host%3A2101%2FMP"},
      {"connstr=host%3A1%2Fpath%40x", "connstr=host%3A1%2Fpath%40x"},  // "@" in the path only
      {"connstr=u%3A%40host", "connstr=u%3A%40host"},                  // no password
      {"pass=%zz&connstr=a", "pass=%zz&connstr=a"},                    // not an escape: kept
  };
  for (const auto& c : cases)
    EXPECT_EQ(MaskConnKeyPasswords(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace ostrel
