/*
 * Checks the toolkit's digest, base64, string, quoting, UUID, time and RSA helpers against fixed
 * vectors, round trips and exact error texts. Failing calls must throw dv::Error, whose message
 * the tests compare in full or, where the tail may vary, by its prefix. The RSA tests share one
 * 2048-bit key pair, made before the first of them and freed after the last, and only read it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/error.h"
#include "toolkit/base64.h"
#include "toolkit/crypto.h"
#include "toolkit/password.h"
#include "toolkit/rsa.h"
#include "toolkit/strings.h"
#include "toolkit/time.h"
#include "toolkit/uuid.h"
#include "toolkit/words.h"

using namespace dv::toolkit;

TEST(ToolkitDigest, Md5Vectors) {
    // RFC 1321 test suite.
    EXPECT_EQ(getByteMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(getByteMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(getByteMd5("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(ToolkitDigest, PasswordDigestVectors) {
    struct Case {
        const char* password;
        const char* user;
        const char* digest;
    } cases[] = {
        {"123456", "admin", "3183b16fe3f52e0a2de35b1c665a222a"},
        {"", "admin", "90795087a11b94036898351429c10e3a"},
        {"123456", "bob", "9ae3ad5142367baa21d2cfe7990dbb61"},
        {"密码", "用户", "d0d2bd6e7692141da0aca5266fac320a"},
    };
    // The password comes first, then the user name. Both enter the digest: 123456 gives different
    // results for admin and bob, and an empty password is digested like any other.
    for (const auto& c : cases) EXPECT_EQ(getPassword(c.password, c.user), c.digest) << c.password << "/" << c.user;
    // No trimming or case folding of either text.
    EXPECT_NE(getPassword("123456", "Admin"), getPassword("123456", "admin"));
    EXPECT_NE(getPassword("123456 ", "admin"), getPassword("123456", "admin"));
}

TEST(ToolkitDigest, Sha256AndHmac) {
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(toHex(hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_TRUE(constantTimeEqual("abc", "abc"));
    EXPECT_FALSE(constantTimeEqual("abc", "abd"));
    // A different length is an ordinary mismatch, not an error.
    EXPECT_FALSE(constantTimeEqual("abc", "ab"));
    EXPECT_EQ(randomBytes(32).size(), 32u);
    // Two draws of 128 random bits are equal by chance so rarely that this check does not flake.
    EXPECT_NE(randomBytes(16), randomBytes(16));
}

TEST(ToolkitBase64, EncodesAndDecodesTheFourForms) {
    // The bits of FB FF split into the sextets 62, 63 and 60. The first two are exactly where the
    // alphabets differ, "+/" against "-_", and the third gives "8" in both.
    EXPECT_EQ(base64StdEncode("\xfb\xff"), "+/8=");
    EXPECT_EQ(base64RawStdEncode("\xfb\xff"), "+/8");
    EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8=");
    EXPECT_EQ(base64RawUrlEncode("\xfb\xff"), "-_8");
    // Lengths 0 to 6 cover each remainder modulo 3, so groups with no, one and two missing bytes
    // all make the round trip.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        EXPECT_EQ(base64StdDecode(base64StdEncode(s)), s);
        EXPECT_EQ(base64RawUrlDecode(base64RawUrlEncode(s)), s);
    }
    EXPECT_EQ(base64StdDecode("Zm9v\r\nYmFy"), "foobar");

    // The offset names the first byte that cannot be accepted. Where the input just stops too
    // early it is the input's length, as with "Zm9" and 3; in "Z===" the padding at byte 1 comes
    // after a single character.
    struct Bad {
        std::string (*decode)(std::string_view);
        const char* input;
        const char* message;
    } bad[] = {
        {base64StdDecode, "Zm9", "illegal base64 data at input byte 3"},       // missing padding
        {base64StdDecode, "Zm9v!", "illegal base64 data at input byte 4"},     // outside the alphabet
        {base64StdDecode, "-_8=", "illegal base64 data at input byte 0"},      // URL alphabet in std
        {base64StdDecode, "Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
        {base64RawStdDecode, "Zg==", "illegal base64 data at input byte 2"},   // padding in raw
        {base64StdDecode, "Z===", "illegal base64 data at input byte 1"},
    };
    for (const auto& b : bad) {
        try {
            b.decode(b.input);
            ADD_FAILURE() << b.input << " decoded";
        } catch (const dv::Error& e) {
            EXPECT_STREQ(e.what(), b.message) << b.input;
        }
    }
}

TEST(ToolkitStrings, TrimsKeepTheirOwnSets) {
    // The last column trims only blanks and tabs. In the first row the final line feed stops it at
    // once, so the blank before "\r\n" stays although the leading ones go.
    struct Case {
        std::string_view in, unicode, ascii, ows;
    };
    const Case cases[] = {
        {" \t a b \r\n", "a b", "a b", "a b \r\n"},
        // U+00A0 and U+3000 are white space only to the Unicode trim.
        {"\xC2\xA0name\xE3\x80\x80", "name", "\xC2\xA0name\xE3\x80\x80", "\xC2\xA0name\xE3\x80\x80"},
        // A stray continuation byte at either end is kept, not misread.
        {"\x80 x \xA0", "\x80 x \xA0", "\x80 x \xA0", "\x80 x \xA0"},
        {"   ", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimSpace(c.in), c.unicode) << c.in;
        EXPECT_EQ(trimAsciiSpace(c.in), c.ascii) << c.in;
        EXPECT_EQ(trimChars(c.in, " \t"), c.ows) << c.in;
    }
}

TEST(ToolkitWords, QuotedTextEscapesLikePercentQ) {
    struct Case {
        std::string_view in, out;
    };
    // The row with the NUL gives its length, since a view built from the literal alone would end
    // before the first byte. U+0085 is valid UTF-8 and is escaped as a code point, while FF and a
    // lone C3 are escaped byte by byte.
    const Case cases[] = {
        {"", "\"\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
        {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
        {std::string_view("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
        {"中文 ok", "\"中文 ok\""},         // printable Unicode as written
        {"\xC2\x85", "\"\\u0085\""},     // a C1 control
        {"a\xFF\xC3", "\"a\\xff\\xc3\""},  // bytes that are not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(quotedText(c.in), c.out) << c.in;
}

TEST(ToolkitStrings, Utf8CutsNeverSplitACharacter) {
    const std::string text = "ab\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a b 中 😀 z
    // The five characters take 2 + 3 + 4 + 1 = 10 bytes, so limits in characters and in bytes cut
    // at different places.
    EXPECT_EQ(utf8Length(text), 5u);
    EXPECT_EQ(utf8Prefix(text, 3), "ab\xE4\xB8\xAD");
    EXPECT_EQ(utf8Prefix(text, 99), text);
    EXPECT_EQ(utf8PrefixBytes(text, 4), "ab");  // 中 needs bytes 3..5
    EXPECT_EQ(utf8PrefixBytes(text, 5), "ab\xE4\xB8\xAD");
    // A run of invalid bytes becomes a single U+FFFD: FF FE yields one, the cut-off C3 another.
    // The literals are split because "b" would otherwise be read as a further hex digit of the
    // escape.
    EXPECT_EQ(toValidUtf8("a\xFF\xFE" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(splitOn("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
}

TEST(ToolkitUuid, VersionFourCanonicalForm) {
    // The third group starts with the version, 4. The fourth starts with 8, 9, a or b, the digits
    // whose top two bits are the variant 10.
    static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string u = uuid();
        ASSERT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(ToolkitTime, UnixMillisAndLocalTime) {
    int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    int64_t now = getNowUnixMilli();
    EXPECT_GE(now, before);
    // The upper bound of a second leaves room for a slow machine and still catches a wrong unit.
    EXPECT_LT(now - before, 1000);
    EXPECT_EQ(toUnixMilli(fromUnixMilli(1700000000123)), 1700000000123);
    auto tp = fromUnixMilli(1700000000123);
    // The same instant without its 123 ms. The expected fields come from localtime_r, so the test
    // holds in whatever time zone it runs.
    std::time_t secs = 1700000000;
    std::tm expect{};
    localtime_r(&secs, &expect);
    std::tm got = localTime(tp);
    EXPECT_EQ(got.tm_hour, expect.tm_hour);
    EXPECT_EQ(got.tm_mday, expect.tm_mday);
}

class ToolkitRsa : public ::testing::Test {
protected:
    // The fixture is constructed anew for each test, so the pair is static to be generated only
    // once.
    static void SetUpTestSuite() { pair_ = new RsaKeyPair(generateRsaKeyPair(2048)); }
    static void TearDownTestSuite() { delete pair_; }
    static RsaKeyPair* pair_;
};
RsaKeyPair* ToolkitRsa::pair_ = nullptr;

TEST_F(ToolkitRsa, KeyEncodingsAndOaepRoundTrip) {
    RsaKey pub = parseRsaPublicKey(base64StdDecode(pair_->publicKeyBase64));
    EXPECT_EQ(pub.bits(), 2048);
    RsaKey priv = parseRsaPrivateKey(pair_->privateKeyDer);
    EXPECT_EQ(priv.bits(), 2048);
    // PKCS #1 DER starts with a SEQUENCE holding version 0, SPKI with the
    // rsaEncryption algorithm identifier.
    EXPECT_EQ(pair_->privateKeyDer.substr(4, 3), std::string("\x02\x01\x00", 3));
    EXPECT_NE(base64StdDecode(pair_->publicKeyBase64).find("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01"), std::string::npos);

    // Includes the empty text, which must come back as empty and not as a failure.
    for (std::string text : {"admin", "", "p@ss wörd 密码"}) {
        std::string cipher = encryptRsaOaep(pub, text);
        EXPECT_EQ(decryptRsaOaep(priv, cipher), text);
    }
}

TEST_F(ToolkitRsa, FailuresCarryTheirPrefixes) {
    RsaKey priv = parseRsaPrivateKey(pair_->privateKeyDer);
    RsaKeyPair other = generateRsaKeyPair(2048);
    RsaKey otherPub = parseRsaPublicKey(base64StdDecode(other.publicKeyBase64));
    std::string foreign = encryptRsaOaep(otherPub, "admin");

    // Only dv::Error is turned into a message; an exception of another type escapes and fails the
    // test.
    auto message = [&](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const dv::Error& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(message([&] { decryptRsaOaep(priv, foreign); }), "decrypt RSA ciphertext: crypto/rsa: decryption error");
    // A ciphertext of the wrong length reads the same as one made for another key.
    EXPECT_EQ(message([&] { decryptRsaOaep(priv, base64StdEncode("short")); }),
              "decrypt RSA ciphertext: crypto/rsa: decryption error");
    // "not" is three valid characters, so the blank at byte 3 is the first illegal one.
    EXPECT_EQ(message([&] { decryptRsaOaep(priv, "not base64!"); }),
              "decode RSA ciphertext: illegal base64 data at input byte 3");
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest open.
    EXPECT_EQ(message([&] { parseRsaPrivateKey("garbage"); }).rfind("parse RSA private key: ", 0), 0u);
    EXPECT_EQ(message([&] { generateRsaKeyPair(16); }).rfind("generate RSA key pair: ", 0), 0u);
}
