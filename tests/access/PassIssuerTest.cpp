#include "access/PassIssuer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "access/HelperPass.h"

namespace velmora {
namespace {

std::string pemOfKeyOnCurve(const char* curve) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen(curve), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

TEST(PassIssuer, IssuedPassIsAcceptedUnderItsPublicKey) {
    const PassIssuer issuer = PassIssuer::generate();
    const auto key = HelperPass::keyFromBase64(issuer.publicKeyBase64());
    ASSERT_TRUE(key);
    const double now = PassIssuer::currentTime();
    EXPECT_EQ(HelperPass::check(issuer.issue("https://app.example", now, PassIssuer::randomNonce()),
                                "https://app.example", now, {*key}),
              HelperPass::Verdict::ok());
}

TEST(PassIssuer, PrivateKeyPemRoundTrips) {
    const PassIssuer issuer = PassIssuer::generate();
    const std::string pem = issuer.privateKeyPem();
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----"));
    EXPECT_EQ(PassIssuer::fromPem(pem).publicKeyBase64(), issuer.publicKeyBase64());
}

TEST(PassIssuer, AcceptsSec1EcPrivateKeyPem) {
    const std::string sec1 =
        "-----BEGIN EC PRIVATE KEY-----\n"
        "MHcCAQEEIGpTKjEUnhhlbuvkF+uePaE1QrbVYabtVW+2I5af9m3OoAoGCCqGSM49\n"
        "AwEHoUQDQgAEHm4P9UMGr4aetxfIZEetk1kEQVxGR1RPsdSIu3+lY/aByc8YaFV1\n"
        "y8ulSlzFDVth9lfvyPk15qz0UopivVMmGg==\n"
        "-----END EC PRIVATE KEY-----\n";
    EXPECT_EQ(
        PassIssuer::fromPem(sec1).publicKeyBase64(),
        "BB5uD/VDBq+GnrcXyGRHrZNZBEFcRkdUT7HUiLt/pWP2gcnPGGhVdcvLpUpcxQ1bYfZX78j5Neas9FKKYr1TJho=");
}

TEST(PassIssuer, RefusesTextThatIsNotAPrivateKey) {
    EXPECT_THROW(PassIssuer::fromPem(""), std::runtime_error);
    EXPECT_THROW(
        PassIssuer::fromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
        std::runtime_error);
}

TEST(PassIssuer, RefusesKeyOnAnotherCurve) {
    try {
        PassIssuer::fromPem(pemOfKeyOnCurve("secp384r1"));
        FAIL() << "a P-384 key was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the private key is not a P-256 (prime256v1) EC key");
    }
}

TEST(PassIssuer, RandomNonceIsSixteenBytesOfBase64Url) {
    const std::string nonce = PassIssuer::randomNonce();
    EXPECT_EQ(nonce.size(), 22u);
    EXPECT_EQ(
        nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_NE(nonce, PassIssuer::randomNonce());
}

TEST(PassIssuer, SignatureIsRaw64Bytes) {
    EXPECT_EQ(PassIssuer::generate().sign("payload").size(), 64u);
}

}  // namespace
}  // namespace velmora
