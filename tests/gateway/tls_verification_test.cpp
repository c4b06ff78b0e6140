/*
 * Runs a local HTTPS server with a throwaway self-signed certificate and sends it one request
 * through HttpClient. The test passes when the client throws a transport error naming the
 * certificate and the server's handler has not run. The server listens on its own thread, so the
 * test waits for it to start before sending and joins it before reading the flag they share.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gateway/exchange_errors.h"
#include "gateway/http_client.h"

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate for 127.0.0.1 that no authority signed but its own key.
Certificate self_signed(EVP_PKEY* key) {
    Certificate cert(X509_new(), X509_free);
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // Valid from now for 3600 seconds, so expiry can't be what the client rejects.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-issued; the signature covers all
    // these fields, so signing comes last.
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key, EVP_sha256());
    return cert;
}

// The exchange's certificate is checked on every platform (on Windows against the system's
// store): a server whose certificate no trusted authority signed gets no request at all.
TEST(TlsVerification, AServerWithAnUntrustedCertificateIsRefused) {
    const Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    ASSERT_NE(key, nullptr);
    const Certificate cert = self_signed(key.get());
    httplib::SSLServer server(cert.get(), key.get());
    ASSERT_TRUE(server.is_valid());
    bool served = false;
    server.Get(".*", [&served](const httplib::Request&, httplib::Response& res) {
        served = true;
        res.set_content("{}", "application/json");
    });
    // The system picks a free port, known here before the listening thread starts.
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&server] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    HttpClient client(std::chrono::seconds(10));
    try {
        client.send("GET", "https://127.0.0.1:" + std::to_string(port) + "/api/v3/time", {}, "",
                    "GET /api/v3/time");
        ADD_FAILURE() << "the request went through";
    } catch (const ExchangeTransportError& error) {
        // The exact text tells a certificate refusal from, say, a failed connection.
        EXPECT_EQ(std::string(error.what()),
                  "网络请求失败（GET /api/v3/time）: SSL certificate problem: self-signed "
                  "certificate");
    }
    // Stopping ends the listen call, without which the join would block.
    server.stop();
    thread.join();
    EXPECT_FALSE(served);
}

}  // namespace
