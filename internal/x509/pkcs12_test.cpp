/*
 * Builds keystores under both profiles from one test identity and checks them in two ways. The
 * first group of tests decodes them in process and compares the result with the inputs, with
 * changed inputs, with damaged bytes and with a keystore sealed by other algorithms. The second
 * group writes them to temporary files and has openssl, Python's cryptography and Java's keytool
 * read them as child processes. A missing Python module or keytool skips its test, while a missing
 * openssl program fails its own.
 */
#include "internal/x509/pkcs12.h"

#include <fcntl.h>
#include <openssl/pkcs12.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testing/tempdir/tempdir.h"
#include "internal/x509/testutil_test.h"

namespace quorvalin::x509 {
namespace {

using testutil::pki;

// A view, so calls that need a terminated C string first copy it into a std::string.
constexpr std::string_view kPassword = "s3cret-Keystore!";

// `name` serves as the expected configured name, as the trace label and, in the reader tests, as
// the stem of the keystore's file name.
struct ProfileCase {
  PKCS12Profile profile;
  const char* name;
};
const ProfileCase kProfiles[] = {{PKCS12Profile::legacyDES, "legacy-des"}, {PKCS12Profile::modern2023, "modern-2023"}};

// Uses the key and leaf of pki().web. A failed build is recorded without stopping the test,
// because gtest's ASSERT macros cannot be used in a function that returns a value; the caller then
// gets an empty string.
std::string built(PKCS12Profile profile, const std::string& chain, const std::string& name = "broker") {
  auto p12 = BuildPKCS12(profile, pki().web.keyPEM, pki().web.certPEM, chain, name, kPassword);
  EXPECT_TRUE(p12) << p12.error().text();
  return p12 ? *p12 : std::string();
}

// Runs argv with stdout and stderr into one text; the exit status, or -1.
int run(const std::vector<std::string>& argv, std::string& output) {
  // Output goes to a file, not a pipe, so the parent can wait for the child first and read
  // afterwards: a long output cannot fill a pipe and block both.
  tempdir::TempDir dir("qvl-run-");
  const std::string out = dir / "out";
  const pid_t pid = ::fork();
  // The child leaves this branch only through execvp or _exit. Status 127 marks a program that
  // could not be started, which the keytool test relies on, and _exit keeps the child from running
  // the parent's exit handlers or flushing its copied stdio buffers.
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // execvp wants a null-terminated array of mutable pointers. They borrow argv's strings, which
    // stay alive in the child until the new program replaces it.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  output = tempdir::slurp(out);
  // A child ended by a signal has no exit status and gives -1, which cannot be confused with a
  // real status of 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PKCS12, BuiltKeystoreDecodesToTheRecordUnderItsProfile) {
  const std::string chain = pki().ca.caPEM();
  for (const ProfileCase& c : kProfiles) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParsePKCS12Profile(c.name), c.profile);
    EXPECT_STREQ(PKCS12ProfileName(c.profile), c.name);
    auto decoded = DecodePKCS12(built(c.profile, chain), kPassword);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->profile, c.profile);
    EXPECT_EQ(decoded->friendlyName, "broker");
    // The leaf plus the one CA certificate; a fatal check, since the comparisons after it build on
    // this shape.
    ASSERT_EQ(decoded->certs.size(), 2u);
    EXPECT_TRUE(PKCS12Matches(*decoded, c.profile, pki().web.keyPEM, pki().web.certPEM, chain, "broker"));
    EXPECT_TRUE(CheckPKCS12Pair(*decoded));
    // The other profile, name, key, leaf or chain are each told apart.
    const PKCS12Profile other = c.profile == PKCS12Profile::legacyDES ? PKCS12Profile::modern2023
                                                                       : PKCS12Profile::legacyDES;
    // Each row changes one input and keeps the others equal to what was built, so the text in
    // `want` shows which comparison noticed it.
    struct Diff {
      PKCS12Profile profile;
      std::string key, cert, chain, name, want;
    };
    // In the legacy-des pass `other` is modern2023, so the first row expects "not sealed as
    // modern-2023". The chain is tried both missing and replaced by another CA's.
    const Diff diffs[] = {
        {other, pki().web.keyPEM, pki().web.certPEM, chain, "broker", std::string("not sealed as ") + PKCS12ProfileName(other)},
        {c.profile, pki().web.keyPEM, pki().web.certPEM, chain, "kafka", "another friendly name"},
        {c.profile, pki().stranger.keyPEM, pki().web.certPEM, chain, "broker", "another private key"},
        {c.profile, pki().web.keyPEM, pki().stranger.certPEM, chain, "broker", "another certificate"},
        {c.profile, pki().web.keyPEM, pki().web.certPEM, "", "broker", "another chain"},
        {c.profile, pki().web.keyPEM, pki().web.certPEM, pki().other.caPEM(), "broker", "another chain"},
    };
    for (const Diff& d : diffs) {
      auto st = PKCS12Matches(*decoded, d.profile, d.key, d.cert, d.chain, d.name);
      ASSERT_FALSE(st) << d.want;
      EXPECT_EQ(st.error().text(), d.want);
    }
  }
}

TEST(PKCS12, KeystoreWithoutChainHoldsTheLeafAlone) {
  for (const ProfileCase& c : kProfiles) {
    // Empty chain text means no chain; it is not an error as it would be for the key or the leaf.
    auto decoded = DecodePKCS12(built(c.profile, ""), kPassword);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->certs.size(), 1u);
    EXPECT_TRUE(PKCS12Matches(*decoded, c.profile, pki().web.keyPEM, pki().web.certPEM, "", "broker"));
  }
}

TEST(PKCS12, DamagedOrForeignKeystoreIsRefused) {
  const std::string good = built(PKCS12Profile::modern2023, pki().ca.caPEM());
  // `want` is only a prefix, because some messages go on with the decoder's own cause.
  struct Case {
    const char* name;
    std::string der;
    std::string_view password;
    std::string want;
  };
  // The wrong password comes with intact bytes, so only the MAC can reveal it. The appended "x"
  // follows a complete keystore, so it is noticed only if the decoder checks that all input was
  // consumed.
  const Case cases[] = {
      {"wrong password", good, "other", "wrong password or damaged keystore (MAC check failed)"},
      {"truncated", good.substr(0, good.size() / 2), kPassword, "not a PKCS#12 keystore: "},
      {"PEM text", pki().web.certPEM, kPassword, "not a PKCS#12 keystore: "},
      {"bytes after the end", good + "x", kPassword, "not a PKCS#12 keystore: bytes after its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodePKCS12(c.der, c.password);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().text().starts_with(c.want)) << decoded.error().text();
  }
}

TEST(PKCS12, KeystoreOfOtherAlgorithmsHasNoProfile) {
  // AES-128 for the bags, PBES2's default: what another tool may write.
  const PEMContents key = *ParsePEM(pki().web.keyPEM);
  const PEMContents cert = *ParsePEM(pki().web.certPEM);
  // Called directly because BuildPKCS12 offers only the two profiles. The null argument means no
  // chain, and the two 2048s are the iteration counts of the encryption and the MAC. The keystore
  // does not take over `key` or `cert`, which keep owning their objects.
  PKCS12* p12 = PKCS12_create(std::string(kPassword).c_str(), "broker", key.keys.front().get(),
                              cert.certs.front().get(), nullptr, NID_aes_128_cbc, NID_aes_128_cbc, 2048, 2048, 0);
  ASSERT_NE(p12, nullptr);
  // Starting from null makes i2d_PKCS12 allocate the buffer, which the caller must release with
  // OPENSSL_free once the bytes are copied. A failed encoding gives a length of zero or less.
  unsigned char* der = nullptr;
  const int len = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  ASSERT_GT(len, 0);
  const std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  auto decoded = DecodePKCS12(bytes, kPassword);
  ASSERT_TRUE(decoded) << decoded.error().text();
  // Unknown algorithms do not stop decoding; they only leave the profile empty, and that alone
  // makes the match below fail, as key, leaf and name are the same.
  EXPECT_EQ(decoded->profile, std::nullopt);
  EXPECT_FALSE(PKCS12Matches(*decoded, PKCS12Profile::modern2023, pki().web.keyPEM, pki().web.certPEM, "", "broker"));
}

TEST(PKCS12, ChainOutOfOrderFailsThePairCheck) {
  // This CA did not issue web's certificate, yet building and decoding both accept it: the issuer
  // order is checked only by CheckPKCS12Pair. Its message counts from 1, so the leaf is
  // certificate 1 and the first of the chain is certificate 2.
  const std::string chain = pki().other.caPEM();
  auto decoded = DecodePKCS12(built(PKCS12Profile::modern2023, chain), kPassword);
  ASSERT_TRUE(decoded);
  auto st = CheckPKCS12Pair(*decoded);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "keystore chain out of order: certificate 2 did not issue certificate 1");
  // libcrypto refuses a key that is not the certificate's before anything is built.
  EXPECT_FALSE(BuildPKCS12(PKCS12Profile::modern2023, pki().stranger.keyPEM, pki().web.certPEM, "", "b", kPassword));
}

// The readers the keystores are for, each given the password through a file,
// never on the command line.
TEST(PKCS12Readers, OpenSSLReadsBothProfilesWithoutTheLegacyProvider) {
  tempdir::TempDir dir("qvl-p12-");
  const std::string pass = dir.write("pass", kPassword);
  for (const ProfileCase& c : kProfiles) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.write(std::string(c.name) + ".p12", built(c.profile, pki().ca.caPEM()));
    std::string out;
    // No -legacy: the default provider alone.
    ASSERT_EQ(run({"openssl", "pkcs12", "-info", "-noout", "-in", file, "-passin", "file:" + pass}, out), 0) << out;
    // The MAC digest and the bag encryption are looked for separately, since a keystore could have
    // one right and the other wrong.
    EXPECT_NE(out.find(c.profile == PKCS12Profile::legacyDES ? "MAC: sha1" : "MAC: sha256"), std::string::npos) << out;
    EXPECT_NE(out.find(c.profile == PKCS12Profile::legacyDES ? "pbeWithSHA1And3-KeyTripleDES-CBC" : "AES-256-CBC"),
              std::string::npos)
        << out;
    std::string wrong;
    // The same file must fail with another password, which shows that the success above depended
    // on the right one.
    const std::string badPass = dir.write("bad", "nope");
    EXPECT_NE(run({"openssl", "pkcs12", "-info", "-noout", "-in", file, "-passin", "file:" + badPass}, wrong), 0);
  }
}

TEST(PKCS12Readers, PythonCryptographyLoadsKeyLeafAndChain) {
  std::string probe;
  // Both a missing interpreter (127) and a failed import end nonzero, so either skips the test.
  if (run({"python3", "-c", "import cryptography"}, probe) != 0) {
    GTEST_SKIP() << "NOT TESTED: python3-cryptography is not installed (scripts/setup installs it): " << probe;
  }
  tempdir::TempDir dir("qvl-p12-");
  const std::string pass = dir.write("pass", kPassword);
  const std::string key = dir.write("key.pem", pki().web.keyPEM);
  const std::string cert = dir.write("cert.pem", pki().web.certPEM);
  const std::string chain = dir.write("chain.pem", pki().ca.caPEM() );
  // Keys and certificates are compared as DER, so differences in PEM layout do not count. A failed
  // assert ends the script with a nonzero status and names the part that differed.
  const char* script = R"(
import sys
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography import x509
p12, passfile, keyf, certf, chainf = sys.argv[1:]
k, c, extra = pkcs12.load_key_and_certificates(open(p12, 'rb').read(), open(passfile, 'rb').read())
want_key = s.load_pem_private_key(open(keyf, 'rb').read(), None)
der = lambda x: x.public_bytes(s.Encoding.DER)
pk = lambda x: x.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption())
assert pk(k) == pk(want_key), 'key'
assert der(c) == der(x509.load_pem_x509_certificate(open(certf, 'rb').read())), 'leaf'
assert [der(e) for e in extra] == [der(e) for e in x509.load_pem_x509_certificates(open(chainf, 'rb').read())], 'chain'
print('ok')
)";
  for (const ProfileCase& c : kProfiles) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.write(std::string(c.name) + ".p12", built(c.profile, pki().ca.caPEM()));
    std::string out;
    EXPECT_EQ(run({"python3", "-c", script, file, pass, key, cert, chain}, out), 0) << out;
    // Standard error shares this text, so even a warning beside "ok" fails the check.
    EXPECT_EQ(out, "ok\n");
  }
}

TEST(PKCS12Readers, JavaKeytoolListsThePrivateKeyEntry) {
  std::string probe;
  // Only 127 counts as missing; whatever other status the help option ends with, the program did
  // start.
  if (run({"keytool", "-help"}, probe) == 127) {
    GTEST_SKIP() << "NOT TESTED: keytool is not installed (scripts/setup packaging installs openjdk-17-jre-headless)";
  }
  tempdir::TempDir dir("qvl-p12-");
  for (const ProfileCase& c : kProfiles) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.write(std::string(c.name) + ".p12", built(c.profile, pki().ca.caPEM()));
    std::string out;
    // keytool takes a password only from an argument, a prompt or the
    // environment: the environment keeps it off the command line.
    ::setenv("QVL_TEST_STOREPASS", std::string(kPassword).c_str(), 1);
    ASSERT_EQ(run({"keytool", "-list", "-v", "-storetype", "PKCS12", "-keystore", file, "-storepass:env",
                   "QVL_TEST_STOREPASS"},
                  out),
              0)
        << out;
    ::unsetenv("QVL_TEST_STOREPASS");
    EXPECT_NE(out.find("Alias name: broker"), std::string::npos) << out;
    EXPECT_NE(out.find("Entry type: PrivateKeyEntry"), std::string::npos) << out;
    // The leaf and its CA, so keytool has tied the chain to the key's entry.
    EXPECT_NE(out.find("Certificate chain length: 2"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace quorvalin::x509
