// Key handling of the SSH client without a server: authorized-keys lines,
// private keys of every kind and form (made by ssh-keygen for the test),
// host-key algorithm names and the trust-on-first-use file.
#include "proxycore/transport/ssh/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/testing/require.h"

namespace quarl::ssh {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("ssh-client-test-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ssh-keygen -t type [-m format] -N passphrase -f dir/name; false on failure.
bool KeyGen(const fs::path& file, const std::string& type, const std::string& pass,
            const std::string& format = "") {
  std::string cmd = "ssh-keygen -q -t " + type + (format.empty() ? "" : " -m " + format) +
                    " -N '" + pass + "' -C test -f " + file.string() + " </dev/null >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(SshKeys, AuthorizedKeyLines) {
  // ssh-ed25519 key with a comment, one with extra blanks and no comment.
  const std::string ed =
      "AAAAC3NzaC1lZDI1NTE5AAAAIBf2vL9bGUp2ahJqv1kN2cH0F8lY0s3P2e0m2ZqXz1yQ";
  struct Case {
    std::string line;
    std::string err;  // empty: parses
  } cases[] = {
      {"ssh-ed25519 " + ed + " user@host", ""},
      {"  ssh-ed25519\t" + ed + "  ", ""},
      {"ssh-rsa " + ed, "does not match"},
      {"ssh-ed25519", "no key found"},
      {"", "no key found"},
      {"ssh-ed25519 not*base64!", "illegal base64"},
      {"ssh-ed25519 AAAA", "short read"},
  };
  for (const auto& c : cases) {
    auto k = ParseAuthorizedKey(c.line);
    if (c.err.empty()) {
      ASSERT_TRUE(k) << c.line << ": " << k.error().Message();
      EXPECT_EQ(k->type, "ssh-ed25519");
      EXPECT_EQ(k->base64, ed);
    } else {
      ASSERT_FALSE(k) << c.line;
      EXPECT_NE(k.error().Message().find(c.err), std::string::npos) << k.error().Message();
    }
  }
}

// Every kind and form ssh-keygen writes parses with the right passphrase;
// a wrong or missing passphrase and junk are refused without showing the
// passphrase.
TEST(SshKeys, PrivateKeys) {
  if (system("command -v ssh-keygen >/dev/null 2>&1") != 0) {
    QUARL_SKIP_OR_FAIL() << "ssh-keygen is not installed";
  }
  TempDir dir;
  const std::string pass = "correct horse battery";
  struct Case {
    std::string type, format;
  } cases[] = {{"ed25519", ""}, {"rsa", ""},      {"ecdsa", ""},
               {"rsa", "PEM"},  {"ecdsa", "PEM"}, {"ecdsa", "PKCS8"}};
  int i = 0;
  for (const auto& c : cases) {
    std::string what = c.type + "/" + (c.format.empty() ? "openssh" : c.format);
    auto plain = dir.path() / ("plain" + std::to_string(i));
    auto enc = dir.path() / ("enc" + std::to_string(i++));
    ASSERT_TRUE(KeyGen(plain, c.type, "", c.format)) << what;
    EXPECT_TRUE(ParsePrivateKey(ReadFile(plain), "")) << what;
    if (c.format == "PKCS8") continue;  // ssh-keygen encrypts PKCS#8 keys for no one
    ASSERT_TRUE(KeyGen(enc, c.type, pass, c.format)) << what;
    std::string text = ReadFile(enc);
    auto ok = ParsePrivateKey(text, pass);
    EXPECT_TRUE(ok) << what << ": " << (ok ? "" : ok.error().Message());
    for (std::string bad : {std::string("not-the-pass-42"), std::string()}) {
      auto r = ParsePrivateKey(text, bad);
      ASSERT_FALSE(r) << what << " with '" << bad << "'";
      EXPECT_NE(r.error().Message().find("parse private key"), std::string::npos);
      if (!bad.empty()) {
        EXPECT_EQ(r.error().Message().find(bad), std::string::npos);
      }
    }
  }
  EXPECT_FALSE(ParsePrivateKey("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", ""));
  EXPECT_FALSE(ParsePrivateKey("", ""));
}

TEST(SshKeys, HostKeyAlgorithms) {
  EXPECT_TRUE(CheckHostKeyAlgorithms({}));
  EXPECT_TRUE(CheckHostKeyAlgorithms({"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512"}));
  auto r = CheckHostKeyAlgorithms({"ssh-ed25519", "ssh-made-up"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("ssh-made-up"), std::string::npos);
}

// The first key of a server is recorded (OpenSSH's host naming), the same
// key passes again, another key for it is refused naming the server, and
// servers do not share entries.
TEST(SshKeys, KnownHostsRememberTheFirstKey) {
  TempDir dir;
  std::string file = (dir.path() / "home" / "known_hosts").string();
  PublicKey a{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIBf2vL9bGUp2ahJqv1kN2cH0F8lY0s3P2e0m2ZqXz1yQ"};
  PublicKey b{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIE9x1FZmU2q7pY1mX6x6x0b6g7bW0r7a4X1oH9f0cJ3k"};

  ASSERT_TRUE(CheckKnownHost(file, "10.0.0.1:2222", a));
  ASSERT_TRUE(CheckKnownHost(file, "10.0.0.1:2222", a));
  auto changed = CheckKnownHost(file, "10.0.0.1:2222", b);
  ASSERT_FALSE(changed);
  const std::string msg = changed.error().Message();
  EXPECT_NE(msg.find("10.0.0.1:2222"), std::string::npos) << msg;
  EXPECT_NE(msg.find(b.base64), std::string::npos) << msg;

  EXPECT_TRUE(CheckKnownHost(file, "10.0.0.1:22", b));
  EXPECT_TRUE(CheckKnownHost(file, "[2001:db8::1]:2200", b));
  EXPECT_FALSE(CheckKnownHost(file, "10.0.0.1:22", a));
  EXPECT_EQ(ReadFile(file), "[10.0.0.1]:2222 " + a.type + " " + a.base64 + "\n" +  //
                                "10.0.0.1 " + b.type + " " + b.base64 + "\n" +      //
                                "[2001:db8::1]:2200 " + b.type + " " + b.base64 + "\n");
}

}  // namespace
}  // namespace quarl::ssh
