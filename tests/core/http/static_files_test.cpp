/*
 * Checks static file serving, MIME type lookup and form parsing. The serving tests fill an
 * in-memory file set, mount it at the root of a test server, start that server and then send real
 * HTTP requests to its port, mostly from a table of expected headers and bodies. The MIME and form
 * tests call their functions directly, with no server. A small zlib helper unpacks compressed
 * replies so that they can be compared with the plain bytes.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/http/form.h"
#include "core/http/static_files.h"
#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace {

// Mounts the set without options, so the index page and the assets alike are expected to carry the
// one-hour cache header. The test with options below expects different values for both.
TEST(HttpStaticFiles, ServesTheSetWithFallbackListingAndCacheHeader) {
    auto files = std::make_shared<dv::http::FileSet>();
    files->add("index.html", "<html>app</html>");
    files->add("assets/index-3f2a9c.js", "console.log(1)");
    files->add("assets/index-77aa.css", "body{}");
    files->add("assets/fonts/a b.woff2", "font");
    files->add("docs/index.html", "<html>docs</html>");
    dv::test::TestServer s;
    auto root = s.root();
    root.use(dv::http::serveStatic(files, "/"));
    // Registered after the static handler, so it answers only what that handler lets through. The
    // POST row relies on this: the path names a real file, yet the reply is this text.
    root.use([](dv::http::Context& c) { c.send("passed on"); });
    s.start();

    struct Case {
        const char* method;
        const char* path;
        const char* type;
        // Only a prefix of the body, since a generated listing is too long to spell out; its links
        // are checked separately below.
        const char* bodyStart;
    } cases[] = {
        {"GET", "/", "text/html; charset=utf-8", "<html>app"},
        {"GET", "/assets/index-3f2a9c.js", "text/javascript; charset=utf-8", "console.log"},
        {"GET", "/assets/index-77aa.css", "text/css; charset=utf-8", "body{}"},
        {"GET", "/assets/fonts/a%20b.woff2", "font/woff2", "font"},
        {"GET", "/sys/users", "text/html; charset=utf-8", "<html>app"},       // client-side route
        {"GET", "/docs/", "text/html; charset=utf-8", "<html>docs"},          // directory index
        {"GET", "/assets/", "text/html; charset=utf-8", "<!DOCTYPE html>"},   // listing
        {"GET", "/assets/../../../etc/passwd", "text/html; charset=utf-8", "<html>app"},
        {"GET", "/ASSETS/index-3f2a9c.js", "text/html; charset=utf-8", "<html>app"},  // files keep their case
        {"POST", "/assets/index-3f2a9c.js", "text/plain; charset=utf-8", "passed on"},
    };
    for (const auto& c : cases) {
        auto r = dv::test::request(s.port, c.method, c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
        EXPECT_TRUE(r.body.starts_with(c.bodyStart)) << c.path << ": " << r.body;
        // Tells stored files from the listing and the passed-on POST, which must carry no
        // Cache-Control. Fallback replies count as files because they deliver index.html.
        bool file = std::string(c.method) == "GET" && !std::string(c.bodyStart).starts_with("<!DOCTYPE");
        EXPECT_EQ(r.header("Cache-Control"), file ? "public, max-age=3600" : "") << c.path;
    }
    // Asked for without the trailing slash, which must still lead to the listing. Links are
    // absolute paths, and a subdirectory's link ends in a slash.
    auto listing = dv::test::get(s.port, "/assets").body;
    EXPECT_NE(listing.find("href=\"/assets/fonts/\""), std::string::npos) << listing;
    EXPECT_NE(listing.find("href=\"/assets/index-3f2a9c.js\""), std::string::npos);
    // The stored name has a space, so the link must be percent-encoded again to be usable as a
    // request path.
    EXPECT_NE(dv::test::get(s.port, "/assets/fonts/").body.find("href=\"/assets/fonts/a%20b.woff2\""),
              std::string::npos);

    // HEAD reports the length that GET would send, 14 bytes for "console.log(1)", but has no body
    // and, unlike GET, no cache header.
    auto head = dv::test::request(s.port, "HEAD", "/assets/index-3f2a9c.js");
    EXPECT_EQ(head.header("Content-Length"), "14");
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header("Cache-Control"), "");
}

// Returns the unpacked bytes, or a marker text if the input is not one complete gzip stream. The
// marker equals none of the expected bodies, so a bad reply fails the comparison.
std::string gunzip(const std::string& in) {
    z_stream z{};
    // 31 is 15 + 16: the largest window, plus the flag that makes zlib accept only a gzip wrapper.
    inflateInit2(&z, 31);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[4096];
    int rc;
    // Each pass empties the 4096-byte buffer into the result. Truncated or empty input ends the
    // loop too, because inflate then returns Z_BUF_ERROR instead of Z_OK.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<not gzip>";
}

// The web client's mount: compressed forms by Accept-Encoding, hashed assets
// immutable, other files revalidated by ETag, the index page never cached.
TEST(HttpStaticFiles, CompressedFormsAndCacheValidators) {
    // The set keeps views: the bytes live as long as the test, as embedded ones do.
    const std::string js(4000, 'x'), jsGz = dv::test::gzipBytes(js);
    const std::string svg = "<svg>" + std::string(3000, ' ') + "</svg>", svgGz = dv::test::gzipBytes(svg);
    auto files = std::make_shared<dv::http::FileSet>();
    files->add("index.html", "<html>app</html>");
    files->add("assets/app-3f2a.js", js, jsGz);
    files->add("logo.svg", svg, svgGz);
    // Added without a compressed form, so it is sent plain and without Vary even when the client
    // accepts gzip.
    files->add("favicon.ico", "icon");
    dv::http::StaticOptions options;
    // Files under this directory get a year (31536000 seconds) and immutable, while logo.svg
    // outside it keeps the hour.
    options.immutableDir = "assets";
    dv::test::TestServer s;
    s.root().use(dv::http::serveStatic(files, "/", options));
    s.start();

    struct Case {
        const char* path;
        const char* acceptEncoding;
        const char* encoding;  // expected Content-Encoding
        const char* cache;
        // True wherever a compressed form exists, even if the plain one is sent, because a cache
        // must keep the two codings apart.
        bool vary;
        // Expected body after unpacking; null skips the body check.
        const std::string* plain;
    } cases[] = {
        {"/assets/app-3f2a.js", "gzip, deflate, br", "gzip", "public, max-age=31536000, immutable", true, &js},
        {"/assets/app-3f2a.js", "", "", "public, max-age=31536000, immutable", true, &js},
        {"/assets/app-3f2a.js", "gzip;q=0, identity", "", "public, max-age=31536000, immutable", true, &js},
        {"/assets/app-3f2a.js", "*", "gzip", "public, max-age=31536000, immutable", true, &js},
        {"/logo.svg", "GZIP", "gzip", "public, max-age=3600", true, &svg},
        {"/favicon.ico", "gzip", "", "public, max-age=3600", false, nullptr},
        {"/", "gzip", "", "no-store", false, nullptr},
        {"/some/client/route", "gzip", "", "no-store", false, nullptr},  // the index page again
    };
    for (const auto& c : cases) {
        dv::test::Headers h;
        // An empty string stands for a request with no Accept-Encoding header at all, not for one
        // with an empty value.
        if (*c.acceptEncoding) h.push_back({"Accept-Encoding", c.acceptEncoding});
        auto r = dv::test::get(s.port, c.path, h);
        std::string row = std::string(c.path) + " [" + c.acceptEncoding + "]";
        ASSERT_EQ(r.status, 200) << row;
        EXPECT_EQ(r.header("Content-Encoding"), c.encoding) << row;
        EXPECT_EQ(r.header("Cache-Control"), c.cache) << row;
        EXPECT_EQ(r.header("Vary"), c.vary ? "Accept-Encoding" : "") << row;
        if (c.plain) EXPECT_EQ(*c.encoding ? gunzip(r.body) : r.body, *c.plain) << row;
    }

    // Revalidation: the tag is the same for both codings, and a match is 304.
    auto first = dv::test::get(s.port, "/logo.svg");
    std::string etag = first.header("ETag");
    // Stops here on a missing tag, since two empty strings would pass the next comparison without
    // proving anything.
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(dv::test::get(s.port, "/logo.svg", {{"Accept-Encoding", "gzip"}}).header("ETag"), etag);
    // If-None-Match may list several tags, and one match anywhere in the list is enough.
    auto again = dv::test::get(s.port, "/logo.svg", {{"If-None-Match", "\"other\", " + etag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    // The weak prefix is ignored when comparing, so W/ before the same tag still gives 304. An
    // unrelated tag alone gets the full reply.
    EXPECT_EQ(dv::test::get(s.port, "/logo.svg", {{"If-None-Match", "W/" + etag}}).status, 304);
    EXPECT_EQ(dv::test::get(s.port, "/logo.svg", {{"If-None-Match", "\"other\""}}).status, 200);
    EXPECT_NE(dv::test::get(s.port, "/favicon.ico").header("ETag"), etag);
    // The index page is sent with no-store, so it has no tag to revalidate with.
    EXPECT_TRUE(dv::test::get(s.port, "/").header("ETag").empty());
}

TEST(HttpStaticFiles, MimeTypesByExtension) {
    // Extensions match in any case, unlike the file paths above.
    EXPECT_EQ(dv::http::mimeType("a/b/logo.SVG"), "image/svg+xml");
    EXPECT_EQ(dv::http::mimeType("x.json"), "application/json");
    EXPECT_EQ(dv::http::mimeType("favicon.ico"), "image/vnd.microsoft.icon");
    // The dot belongs to the directory, so README has no extension and gets the generic binary
    // type.
    EXPECT_EQ(dv::http::mimeType("dir.v2/README"), "application/octet-stream");
}

TEST(HttpForms, UrlencodedAndMultipartBodies) {
    // Pairs keep their order and repeated names stay separate, hence six entries with "a" twice. A
    // plus becomes a space and %21 becomes "!", a name without "=" gets an empty value, and the
    // invalid escape %zz stays as written.
    auto pairs = dv::http::parseUrlEncoded("a=1&b=x+y%21&a=2&empty=&flag&bad=%zz");
    ASSERT_EQ(pairs.size(), 6u);
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "x y!"}));
    EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"flag", ""}));
    EXPECT_EQ(pairs[5].second, "%zz");

    // The file part holds two traps: a semicolon inside the quoted filename, which must not end
    // the parameter, and a line starting with "--" that is not the boundary. The CRLF before a
    // real delimiter belongs to the delimiter, so the expected data ends without it.
    std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a;b.wav\"\r\nContent-Type: audio/wav\r\n\r\n"
        "RIFF\r\n--not-the-boundary\r\n--XyZ--\r\n";
    auto ct = "multipart/form-data; boundary=\"XyZ\"";
    EXPECT_EQ(dv::http::mediaType(ct), "multipart/form-data");
    // The quotes around XyZ must be stripped from the parameter, as the delimiters in the body are
    // bare.
    auto form = dv::http::parseMultipart(body, *dv::http::contentTypeParam(ct, "boundary"));
    EXPECT_EQ(form.value("model"), "whisper-1");
    ASSERT_NE(form.file("file"), nullptr);
    EXPECT_EQ(form.file("file")->filename, "a;b.wav");
    EXPECT_EQ(form.file("file")->contentType, "audio/wav");
    EXPECT_EQ(form.file("file")->data, "RIFF\r\n--not-the-boundary");
    // A body that ends before its closing delimiter is rejected with an exception, not returned as
    // a partial form.
    EXPECT_THROW(dv::http::parseMultipart("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", "XyZ"),
                 std::exception);
}

}  // namespace
