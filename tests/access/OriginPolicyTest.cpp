#include "access/OriginPolicy.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

const std::vector<std::string> patterns = {"https://app.example", "http://localhost:*"};

bool allowed(const std::optional<std::string>& origin) {
    return OriginPolicy::isAllowed(origin, patterns);
}

// isAllowed, with one exact and one any-port pattern.

TEST(OriginPolicyIsAllowed, AbsentOriginIsRefused) {
    EXPECT_FALSE(allowed(std::nullopt));
}

TEST(OriginPolicyIsAllowed, EmptyOriginIsRefused) {
    EXPECT_FALSE(allowed(""));
}

TEST(OriginPolicyIsAllowed, BlankOriginIsRefused) {
    EXPECT_FALSE(allowed("   "));
}

TEST(OriginPolicyIsAllowed, OpaqueNullOriginIsRefusedInAnyCase) {
    EXPECT_FALSE(allowed("null"));
    EXPECT_FALSE(allowed("NULL"));
}

TEST(OriginPolicyIsAllowed, ExactOriginIsAllowed) {
    EXPECT_TRUE(allowed("https://app.example"));
}

TEST(OriginPolicyIsAllowed, UpperCaseAndTrailingSlashAreNormalisedAway) {
    EXPECT_TRUE(allowed("HTTPS://App.Example/"));
}

TEST(OriginPolicyIsAllowed, ExactPatternComparesThePortAsWritten) {
    EXPECT_FALSE(allowed("https://app.example:443"));
}

TEST(OriginPolicyIsAllowed, OriginWithPathIsRefused) {
    EXPECT_FALSE(allowed("https://app.example/path"));
}

TEST(OriginPolicyIsAllowed, DifferentSchemeIsRefused) {
    EXPECT_FALSE(allowed("http://app.example"));
}

TEST(OriginPolicyIsAllowed, AnyPortPatternMatchesOriginWithoutPort) {
    EXPECT_TRUE(allowed("http://localhost"));
}

TEST(OriginPolicyIsAllowed, AnyPortPatternMatchesAnyPort) {
    EXPECT_TRUE(allowed("http://localhost:5173"));
}

TEST(OriginPolicyIsAllowed, AnyPortPatternKeepsTheScheme) {
    EXPECT_FALSE(allowed("https://localhost:5173"));
}

TEST(OriginPolicyIsAllowed, OriginWithUserIsRefused) {
    EXPECT_FALSE(allowed("http://user@localhost:3000"));
}

// Edge cases.

TEST(OriginPolicyIsAllowed, TrailingNewlineIsNotTrimmedFromAnOrigin) {
    EXPECT_FALSE(allowed("https://app.example\n"));
    EXPECT_FALSE(allowed("http://localhost:5173\n"));
    EXPECT_FALSE(allowed("\nhttps://app.example"));
}

TEST(OriginPolicyNormalizePattern, TrailingNewlineIsTrimmedFromAnEntry) {
    EXPECT_EQ(OriginPolicy::normalizePattern("https://app.example\n"), "https://app.example");
    EXPECT_EQ(OriginPolicy::normalizePattern("\r\nhttp://localhost:*\r\n"), "http://localhost:*");
}

TEST(OriginPolicyIsAllowed, LeadingAndTrailingSpacesAndTabsAreTrimmed) {
    EXPECT_TRUE(allowed("  https://app.example\t "));
}

TEST(OriginPolicyIsAllowed, SeveralTrailingSlashesAreAllRemoved) {
    EXPECT_TRUE(OriginPolicy::isAllowed("https://a.example///", {"https://a.example"}));
}

TEST(OriginPolicyIsAllowed, EmptyPatternListAdmitsNothing) {
    EXPECT_FALSE(OriginPolicy::isAllowed("https://app.example", {}));
    EXPECT_FALSE(OriginPolicy::isAllowed("http://localhost", {}));
}

TEST(OriginPolicyIsAllowed, AnyPortPatternWithAPortNeverMatches) {
    const std::vector<std::string> portPattern = {"http://h:1:*"};
    EXPECT_FALSE(OriginPolicy::isAllowed("http://h:1", portPattern));
    EXPECT_FALSE(OriginPolicy::isAllowed("http://h", portPattern));
    EXPECT_FALSE(OriginPolicy::isAllowed("http://h:2", portPattern));
}

TEST(OriginPolicyIsAllowed, FragmentIsNotRefusedButFailsTheExactComparison) {
    EXPECT_FALSE(allowed("https://app.example#x"));
    EXPECT_TRUE(OriginPolicy::isAllowed("https://app.example#x", {"https://app.example#x"}));
}

TEST(OriginPolicyIsAllowed, OriginWithQueryIsRefused) {
    EXPECT_FALSE(OriginPolicy::isAllowed("https://app.example?", {"https://app.example?"}));
}

TEST(OriginPolicyIsAllowed, OriginWithoutSchemeOrHostIsRefused) {
    EXPECT_FALSE(OriginPolicy::isAllowed("app.example", {"app.example"}));
    EXPECT_FALSE(OriginPolicy::isAllowed("localhost:5173", {"localhost:5173"}));
    EXPECT_FALSE(OriginPolicy::isAllowed("mailto:a", {"mailto:a"}));
}

TEST(OriginPolicyIsAllowed, UnparsableOriginIsRefused) {
    EXPECT_FALSE(OriginPolicy::isAllowed("https://app example", {"https://app example"}));
}

TEST(OriginPolicyIsAllowed, SchemeIsLimitedOnlyByThePatterns) {
    EXPECT_TRUE(OriginPolicy::isAllowed("ws://localhost:3000", {"ws://localhost:*"}));
}

TEST(OriginPolicyIsAllowed, PatternsAreTriedInOrderUntilOneMatches) {
    EXPECT_TRUE(OriginPolicy::isAllowed(
        "https://b.example", {"https://a.example", "http://localhost:*", "https://b.example"}));
}

// normalizePattern.

TEST(OriginPolicyNormalizePattern, TrimsLowerCasesAndDropsTrailingSlash) {
    EXPECT_EQ(OriginPolicy::normalizePattern("  HTTP://LocalHost:3000/ "), "http://localhost:3000");
}

TEST(OriginPolicyNormalizePattern, KeepsAnyPortSuffix) {
    EXPECT_EQ(OriginPolicy::normalizePattern("http://localhost:*"), "http://localhost:*");
}

TEST(OriginPolicyNormalizePattern, RejectsWildcardHost) {
    EXPECT_EQ(OriginPolicy::normalizePattern("https://*.example.com"), std::nullopt);
}

TEST(OriginPolicyNormalizePattern, RejectsPercentEncodedWildcardHost) {
    EXPECT_EQ(OriginPolicy::normalizePattern("https://%2a.example.com"), std::nullopt);
}

TEST(OriginPolicyNormalizePattern, RejectsEntryWithoutScheme) {
    EXPECT_EQ(OriginPolicy::normalizePattern("app.example"), std::nullopt);
}

TEST(OriginPolicyNormalizePattern, RejectsSchemeOtherThanHttpOrHttps) {
    EXPECT_EQ(OriginPolicy::normalizePattern("ws://localhost:3000"), std::nullopt);
}

TEST(OriginPolicyNormalizePattern, RejectsPath) {
    EXPECT_EQ(OriginPolicy::normalizePattern("https://app.example/login"), std::nullopt);
}

TEST(OriginPolicyNormalizePattern, RejectsQuery) {
    EXPECT_EQ(OriginPolicy::normalizePattern("https://app.example?x=1"), std::nullopt);
}

TEST(OriginPolicyNormalizePattern, RejectsFragment) {
    EXPECT_EQ(OriginPolicy::normalizePattern("https://app.example#top"), std::nullopt);
}

TEST(OriginPolicyNormalizePattern, RejectsEmptyEntry) {
    EXPECT_EQ(OriginPolicy::normalizePattern("/"), std::nullopt);
    EXPECT_EQ(OriginPolicy::normalizePattern(""), std::nullopt);
    EXPECT_EQ(OriginPolicy::normalizePattern(" \n "), std::nullopt);
}

TEST(OriginPolicyNormalizePattern, RejectsUser) {
    EXPECT_EQ(OriginPolicy::normalizePattern("https://user@app.example"), std::nullopt);
    EXPECT_EQ(OriginPolicy::normalizePattern("https://user:secret@app.example"), std::nullopt);
}

TEST(OriginPolicyNormalizePattern, RejectsMissingOrEmptyHost) {
    EXPECT_EQ(OriginPolicy::normalizePattern("https://"), std::nullopt);
    EXPECT_EQ(OriginPolicy::normalizePattern("https://:443"), std::nullopt);
    EXPECT_EQ(OriginPolicy::normalizePattern("http://:*"), std::nullopt);
}

TEST(OriginPolicyNormalizePattern, RejectsUnparsableEntry) {
    EXPECT_EQ(OriginPolicy::normalizePattern("https://app example"), std::nullopt);
}

TEST(OriginPolicyNormalizePattern, KeepsExplicitPortAndRemovesSeveralSlashes) {
    EXPECT_EQ(OriginPolicy::normalizePattern("https://App.Example:8443///"),
              "https://app.example:8443");
}

TEST(OriginPolicyNormalizePattern, NormalisedEntryAdmitsTheOriginItNames) {
    const auto pattern = OriginPolicy::normalizePattern(" HTTP://LocalHost:* ");
    ASSERT_TRUE(pattern);
    EXPECT_TRUE(OriginPolicy::isAllowed("http://localhost:8080", {*pattern}));
}

}  // namespace
}  // namespace velmora
