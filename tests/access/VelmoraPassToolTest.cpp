#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "access/Base64.h"
#include "access/HelperPass.h"
#include "access/PassIssuer.h"
#include "support/PassSigner.h"

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string error;
};

std::string readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string withoutNewline(std::string text) {
    if (text.ends_with('\n')) {
        text.pop_back();
    }
    return text;
}

class VelmoraPassTool : public testing::Test {
  protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() / ("velmora-pass-test-" + PassIssuer::randomNonce());
        fs::create_directory(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    fs::path file(const std::string& name) const { return directory_ / name; }

    // Runs the real tool with arguments, its output and errors caught in files.
    ToolRun run(const std::vector<std::string>& arguments) const {
        const fs::path outPath = file("stdout"), errorPath = file("stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> words = {VELMORA_PASS_TOOL};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned =
            posix_spawn(&pid, VELMORA_PASS_TOOL, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ToolRun result;
        int status = 0;
        if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            ADD_FAILURE() << "could not run " << VELMORA_PASS_TOOL;
            return result;
        }
        result.exitCode = WEXITSTATUS(status);
        result.out = readText(outPath);
        result.error = readText(errorPath);
        return result;
    }

    // Makes a key with the tool; returns its file and printed public key.
    std::pair<fs::path, std::string> keygen(const std::string& name = "key.pem") const {
        const ToolRun made = run({"keygen", "--out", file(name).string()});
        EXPECT_EQ(made.exitCode, 0) << made.error;
        return {file(name), withoutNewline(made.out)};
    }

  private:
    fs::path directory_;
};

// The payload bytes of a pass, exactly as signed.
std::string payloadText(const std::string& pass) {
    const std::string part = pass.substr(0, pass.find('.'));
    std::string padded = part;
    padded.append((4 - padded.size() % 4) % 4, '=');
    std::replace(padded.begin(), padded.end(), '-', '+');
    std::replace(padded.begin(), padded.end(), '_', '/');
    return Base64::decode(padded).value();
}

nlohmann::json payloadOf(const std::string& pass) {
    return nlohmann::json::parse(payloadText(pass));
}

TEST_F(VelmoraPassTool, PassFromCommittedDevelopmentKeyIsAcceptedByTheBuiltInKeys) {
    if (!PassSigner::developmentKeyIsBuiltIn()) {
        GTEST_SKIP() << "this build has no development pass key built in (VELMORA_DEV_KEYS does "
                        "not hold the committed key's public half, as in release builds)";
    }
    const std::string origin = "https://app.velmora.example";
    const ToolRun issued = run({"issue", "--key", VELMORA_DEV_PASS_KEY_FILE, "--origin", origin});
    ASSERT_EQ(issued.exitCode, 0) << issued.error;
    ASSERT_TRUE(issued.out.ends_with("\n"));
    EXPECT_EQ(HelperPass::check(withoutNewline(issued.out), origin), HelperPass::Verdict::ok());
}

TEST_F(VelmoraPassTool, ReleaseBuildRefusesPassFromCommittedDevelopmentKey) {
    if (PassSigner::developmentKeyIsBuiltIn()) {
        GTEST_SKIP() << "this build trusts the committed development key";
    }
    const std::string origin = "https://app.velmora.example";
    const ToolRun issued = run({"issue", "--key", VELMORA_DEV_PASS_KEY_FILE, "--origin", origin});
    ASSERT_EQ(issued.exitCode, 0) << issued.error;
    EXPECT_EQ(HelperPass::check(withoutNewline(issued.out), origin),
              HelperPass::Verdict::invalid("signature"));
}

TEST_F(VelmoraPassTool, KeygenWritesAnOwnerOnlyPemAndPrintsItsPublicKey) {
    const auto [path, publicKey] = keygen();
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string pem = readText(path);
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----"));
    EXPECT_EQ(PassIssuer::fromPem(pem).publicKeyBase64(), publicKey);
    EXPECT_EQ(publicKey.size(), 88u);
    EXPECT_TRUE(HelperPass::keyFromBase64(publicKey));
}

TEST_F(VelmoraPassTool, IssuedPassVerifiesUnderThePrintedPublicKey) {
    const auto [path, publicKey] = keygen();
    const double now = PassIssuer::currentTime();
    const ToolRun issued =
        run({"issue", "--key", path.string(), "--origin", "http://localhost:5173"});
    ASSERT_EQ(issued.exitCode, 0) << issued.error;
    EXPECT_EQ(HelperPass::check(withoutNewline(issued.out), "http://localhost:5173", now,
                                {HelperPass::keyFromBase64(publicKey).value()}),
              HelperPass::Verdict::ok());
}

TEST_F(VelmoraPassTool, IssueWritesTheGivenTimeAndNonceIntoThePayload) {
    const auto [path, publicKey] = keygen();
    const ToolRun issued = run({"issue", "--key", path.string(), "--origin", "https://a.example",
                                "--iat", "1700000000.5", "--nonce", "nonce-42"});
    ASSERT_EQ(issued.exitCode, 0) << issued.error;
    EXPECT_EQ(payloadText(withoutNewline(issued.out)),
              R"({"v":1,"origin":"https://a.example","iat":1700000000.5,"nonce":"nonce-42"})");
    EXPECT_EQ(HelperPass::check(withoutNewline(issued.out), "https://a.example", 1700000000.5,
                                {HelperPass::keyFromBase64(publicKey).value()}),
              HelperPass::Verdict::ok());
}

TEST_F(VelmoraPassTool, IssueDefaultsToNowAndAFreshNonce) {
    const auto [path, publicKey] = keygen();
    const double before = PassIssuer::currentTime();
    const ToolRun first = run({"issue", "--key", path.string(), "--origin", "https://a.example"});
    const ToolRun second = run({"issue", "--key", path.string(), "--origin", "https://a.example"});
    const double after = PassIssuer::currentTime();
    ASSERT_EQ(first.exitCode, 0) << first.error;
    ASSERT_EQ(second.exitCode, 0) << second.error;
    const nlohmann::json payload = payloadOf(first.out);
    EXPECT_GE(payload["iat"].get<double>(), before);
    EXPECT_LE(payload["iat"].get<double>(), after);
    EXPECT_EQ(payload["nonce"].get<std::string>().size(), 22u);
    EXPECT_NE(payload["nonce"], payloadOf(second.out)["nonce"]);
}

TEST_F(VelmoraPassTool, KeygenRefusesToReplaceAnExistingFile) {
    const auto [path, publicKey] = keygen();
    const std::string before = readText(path);
    const ToolRun again = run({"keygen", "--out", path.string()});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.error.find("cannot create"), std::string::npos) << again.error;
    EXPECT_NE(again.error.find("File exists"), std::string::npos) << again.error;
    EXPECT_EQ(readText(path), before);
}

TEST_F(VelmoraPassTool, KeygenIntoAMissingFolderFails) {
    const ToolRun made = run({"keygen", "--out", file("absent/key.pem").string()});
    EXPECT_EQ(made.exitCode, 1);
    EXPECT_NE(made.error.find("No such file or directory"), std::string::npos) << made.error;
    EXPECT_EQ(made.out, "");
}

TEST_F(VelmoraPassTool, UnreadableKeyFileFailsClearly) {
    const ToolRun issued =
        run({"issue", "--key", file("absent.pem").string(), "--origin", "https://a.example"});
    EXPECT_EQ(issued.exitCode, 1);
    EXPECT_NE(issued.error.find("cannot read the key file"), std::string::npos) << issued.error;
    EXPECT_NE(issued.error.find("No such file or directory"), std::string::npos) << issued.error;
    EXPECT_EQ(issued.out, "");
}

TEST_F(VelmoraPassTool, KeyPathThatIsAFolderFailsClearly) {
    fs::create_directory(file("folder"));
    const ToolRun issued =
        run({"issue", "--key", file("folder").string(), "--origin", "https://a.example"});
    EXPECT_EQ(issued.exitCode, 1);
    EXPECT_NE(issued.error.find("cannot read the key file"), std::string::npos) << issued.error;
    EXPECT_NE(issued.error.find("Is a directory"), std::string::npos) << issued.error;
}

TEST_F(VelmoraPassTool, KeyFileWithoutAPrivateKeyFailsClearly) {
    std::ofstream(file("junk.pem")) << "not a key\n";
    const ToolRun issued =
        run({"issue", "--key", file("junk.pem").string(), "--origin", "https://a.example"});
    EXPECT_EQ(issued.exitCode, 1);
    EXPECT_NE(issued.error.find("is unusable: not an unencrypted PEM private key"),
              std::string::npos)
        << issued.error;
    EXPECT_EQ(issued.out, "");
}

TEST_F(VelmoraPassTool, BadCommandLinesAreUsageErrors) {
    const auto [path, publicKey] = keygen();
    const std::string key = path.string();
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "a command is required"},
        {{"sign"}, "unknown command \"sign\""},
        {{"keygen"}, "--out is required"},
        {{"keygen", "--out"}, "--out needs a value"},
        {{"issue", "--key", key}, "--origin is required"},
        {{"issue", "--origin", "https://a.example"}, "--key is required"},
        {{"issue", "--key", key, "--origin", ""}, "--origin must not be empty"},
        {{"issue", "--key", key, "--origin", "o", "--nonce", ""}, "--nonce must not be empty"},
        {{"issue", "--key", key, "--origin", "o", "--iat", "soon"}, "--iat must be a number"},
        {{"issue", "--key", key, "--origin", "o", "--iat", "1e999"}, "--iat must be a number"},
        {{"issue", "--key", key, "--origin", "o", "--origin", "p"},
         "--origin is given more than once"},
        {{"issue", "--key", key, "--origin", "o", "--ttl", "5"}, "unknown option \"--ttl\""},
    };
    for (const auto& [arguments, message] : cases) {
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.exitCode, 2) << message;
        EXPECT_NE(result.error.find("velmora-pass: " + message), std::string::npos) << result.error;
        EXPECT_NE(result.error.find("usage: velmora-pass"), std::string::npos) << result.error;
        EXPECT_EQ(result.out, "") << message;
    }
}

TEST_F(VelmoraPassTool, HelpPrintsUsage) {
    const ToolRun help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.starts_with("usage: velmora-pass keygen --out FILE")) << help.out;
}

}  // namespace
}  // namespace velmora
