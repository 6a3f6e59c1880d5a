#include "cli/argv_scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvale::cli {
namespace {

TEST(ScrubToolSecretsTest, MasksUserInfoAndQueriesOfToolURLsOnly) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"b", "--tool", "t@1=https://u:KEY@h.example/p?token=KEY&x=1#frag"},
       {"b", "--tool", "t@1=https://*****@h.example/p?" + std::string(18, '*')}},
      {{"b", "--tool", "t@1=http://h:8080?k=S"}, {"b", "--tool", "t@1=http://h:8080?***"}},
      {{"b", "--tool", "t@1=http://user@h/a@b"}, {"b", "--tool", "t@1=http://****@h/a@b"}},
      // No secret in the URL; stubs and other flags are left alone.
      {{"b", "--tool", "t@1=https://h/p", "--tool", R"(s@1={"u":"http://a:b@c?d"})"},
       {"b", "--tool", "t@1=https://h/p", "--tool", R"(s@1={"u":"http://a:b@c?d"})"}},
      {{"b", "--input", "url=http://a:b@c?d"}, {"b", "--input", "url=http://a:b@c?d"}},
      // A flag's value is never read as a flag, as the parser reads them.
      {{"b", "--input", "--tool", "x", "t@1=http://h?k"},
       {"b", "--input", "--tool", "x", "t@1=http://h?k"}},
      // The bundle path comes first; a trailing --tool has no value.
      {{"--tool", "--trace", "f", "--tool"}, {"--tool", "--trace", "f", "--tool"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage = c.args;
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    ScrubToolSecrets(argv);
    for (size_t i = 0; i < storage.size(); ++i) {
      // Only the bytes changed, never the length: the C strings are read.
      EXPECT_EQ(std::string(argv[i]), c.want[i]) << c.args[i];
    }
  }
}

TEST(ScrubDatabaseSecretsTest, MasksPasswordsOfBothConnectionForms) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"x", "--db", "postgresql://u:PW@db:5432/q?sslmode=require"},
       {"x", "--db", "postgresql://****@db:5432/q?" + std::string(15, '*')}},
      {{"--db", "host=db password=PW user=u", "--concurrency", "2"},
       {"--db", "host=db password=** user=u", "--concurrency", "2"}},
      {{"--db", "host=db password = 'PW' dbname=q"}, {"--db", "host=db password = **** dbname=q"}},
      // Nothing to hide; a trailing --db has no value.
      {{"--db", "postgresql://db/q", "--db"}, {"--db", "postgresql://db/q", "--db"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage = c.args;
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    ScrubDatabaseSecrets(argv);
    for (size_t i = 0; i < storage.size(); ++i) EXPECT_EQ(std::string(argv[i]), c.want[i]);
  }
}

TEST(UrlHasSecretsTest, OnlyUserInformationCounts) {
  EXPECT_TRUE(UrlHasSecrets("https://u:p@h/x"));
  EXPECT_TRUE(UrlHasSecrets("http://token@h"));
  EXPECT_FALSE(UrlHasSecrets("https://h/a@b"));
  EXPECT_FALSE(UrlHasSecrets("https://h/p?k=v"));
  EXPECT_FALSE(UrlHasSecrets("{\"a\":1}"));
}

}  // namespace
}  // namespace norvale::cli
