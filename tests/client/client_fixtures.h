#pragma once

// Fixtures shared by the account-server client tests: the development server
// with accounts, and the scripted TLS server for replies it never gives.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/server_client.h"
#include "scripted_server.h"
#include "support/dev_server.h"
#include "support/test_util.h"
#include "support/tls_peers.h"

namespace cvtest {

inline std::string Describe(const std::optional<nlohmann::json>& v) { return v ? v->dump() : "nothing"; }
inline std::string Describe(bool v) { return v ? "true" : "false"; }

// The development server with "alice" (administrator, verified address) and
// "bob"; `client` is connected to it over TLS, not signed in.
class DevServerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(dir.path() / "data", {}, &error)) << error;
    env = std::make_unique<cvtest::TrustedAuthorities>(server.caFile());
    ASSERT_TRUE(server.CreateAccount("alice", "alice-pass", "alice@example.org", true, true));
    ASSERT_TRUE(server.CreateAccount("bob", "bob-pass", "bob@example.org", true));
    ASSERT_TRUE(client.Connect("localhost", server.port())) << client.LastError();
  }

  void SignIn(const std::string& user = "alice") {
    cv::LoginResult r = client.Login(user, user + "-pass");
    ASSERT_TRUE(r.ok) << r.error;
    mark = server.ReceivedRequests().size();
  }

  // Opcodes received since the last SignIn.
  std::vector<int> OpcodesSinceMark() const {
    std::vector<int> out;
    auto all = server.ReceivedRequests();
    for (size_t i = mark; i < all.size(); ++i) out.push_back(all[i].value("opcode", -1));
    return out;
  }
  nlohmann::json LastBody() const {
    auto all = server.ReceivedRequests();
    return all.empty() ? nlohmann::json() : all.back().value("body", nlohmann::json());
  }

  TempDir dir;
  DevServer server;
  std::unique_ptr<cvtest::TrustedAuthorities> env;
  size_t mark = 0;
  cv::ServerClient client;  // last: closed before the server goes
};

// A scripted server per test; certificates are made once per suite.
class ScriptedClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certDir_ = new TempDir;
    std::string error;
    if (!MakeTestCertificates(certDir_->path(), &certs_, &error))
      certError_ = error.empty() ? "failed" : error;
  }
  static void TearDownTestSuite() {
    delete certDir_;
    certDir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(certError_.empty()) << certError_;
    env_ = std::make_unique<cvtest::TrustedAuthorities>(certs_.caPem);
  }

  // Starts the server with `steps`; when `signIn`, a successful login with
  // the session "tok-1" comes first and is made. `client` is then connected.
  void Serve(const std::vector<nlohmann::json>& steps, bool signIn) {
    nlohmann::json script = nlohmann::json::array();
    if (signIn) script.push_back({{"reply", {{"ok", true}, {"session", "tok-1"}}}});
    for (const auto& s : steps) script.push_back(s);
    std::string error;
    ASSERT_TRUE(server.Start(work.path() / "scripted", certs_, script, &error)) << error;
    ASSERT_TRUE(client.Connect("localhost", server.port())) << client.LastError();
    if (signIn) {
      cv::LoginResult r = client.Login("alice", "pw");
      ASSERT_TRUE(r.ok) << r.error;
      ASSERT_EQ(r.session, "tok-1");
    }
  }

  static nlohmann::json Reply(const nlohmann::json& v) { return {{"reply", v}}; }
  static nlohmann::json ErrorReply() { return {{"reply", {{"message", "no"}}}, {"opcode", 3}}; }
  static nlohmann::json Drop() { return {{"drop", true}}; }

  static TempDir* certDir_;
  static TestCertificates certs_;
  static std::string certError_;
  std::unique_ptr<cvtest::TrustedAuthorities> env_;
  TempDir work;
  ScriptedServer server;
  cv::ServerClient client;
};

inline TempDir* ScriptedClientTest::certDir_ = nullptr;
inline TestCertificates ScriptedClientTest::certs_;
inline std::string ScriptedClientTest::certError_;

}  // namespace cvtest
