// Smoke test of the Windows third-party prefix: each library is linked statically and used once,
// and the program runs under Wine. Built and run by `scripts/windows-deps.sh --check`.
#include <gtest/gtest.h>
#include <hb-subset.h>
#include <hb.h>
#include <httplib.h>
#include <hpdf.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <png.h>
#include <pugixml.hpp>
#include <qrencode.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// An in-memory database needs no file. The stored 41 plus 1 comes back as 42 only if the create,
// insert and select all ran.
TEST(WindowsDeps, Sqlite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(41);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT x + 1 FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 42);
  // The statement must be finalized first, because sqlite3_close refuses with SQLITE_BUSY while
  // one is still open.
  sqlite3_finalize(st);
  // Reports a compile-time setting of the library: nonzero means its mutex code was built in.
  EXPECT_TRUE(sqlite3_threadsafe());
  sqlite3_close(db);
}

TEST(WindowsDeps, OpensslHmac) {
  // Key and message are test case 2 of RFC 4231, so the digest below is a published value and not
  // one computed by this build.
  const std::string key = "Jefe", msg = "what do ya want for nothing?";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len),
            nullptr);
  std::string hex;
  // Each byte gives two digits, high half first: 0x5b becomes "5" and then "b". len is set by
  // HMAC, 32 for SHA-256.
  for (unsigned i = 0; i < len; ++i) {
    static const char* digits = "0123456789abcdef";
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(WindowsDeps, HarfbuzzUnicodeAndShaping) {
  // Its own Unicode data (no ICU or GLib): scripts and the decomposition of a nukta letter.
  hb_unicode_funcs_t* u = hb_unicode_funcs_get_default();
  EXPECT_EQ(hb_unicode_script(u, 0x0915), HB_SCRIPT_DEVANAGARI);
  EXPECT_EQ(hb_unicode_script(u, 0x0B95), HB_SCRIPT_TAMIL);
  hb_codepoint_t a = 0, b = 0;
  // U+095B splits into the base letter U+091C and the nukta sign U+093C.
  ASSERT_TRUE(hb_unicode_decompose(u, 0x095B, &a, &b));
  EXPECT_EQ(a, 0x091Cu);
  EXPECT_EQ(b, 0x093Cu);
  // Shaping with an empty face gives one .notdef glyph per character, and the subsetter links.
  hb_face_t* face = hb_face_create(hb_blob_get_empty(), 0);
  hb_font_t* font = hb_font_create(face);
  hb_buffer_t* buf = hb_buffer_create();
  // The six bytes are two code points, U+0915 and U+093F, hence the two glyphs expected below. The
  // arguments -1, 0, -1 mean NUL-terminated text, taken whole.
  hb_buffer_add_utf8(buf, "\xE0\xA4\x95\xE0\xA4\xBF", -1, 0, -1);
  // Fills in direction, script and language from the text; hb_shape needs the direction to be set.
  hb_buffer_guess_segment_properties(buf);
  hb_shape(font, buf, nullptr, 0);
  EXPECT_EQ(hb_buffer_get_length(buf), 2u);
  hb_subset_input_t* in = hb_subset_input_create_or_fail();
  EXPECT_NE(in, nullptr);
  hb_subset_input_destroy(in);
  hb_buffer_destroy(buf);
  // The font holds its own reference to the face, so each destroy call drops just the reference
  // made here.
  hb_font_destroy(font);
  hb_face_destroy(face);
}

TEST(WindowsDeps, ZlibRoundTrip) {
  const std::string in(1000, 'a');
  std::vector<unsigned char> packed(compressBound(in.size()));
  // In and out value: the capacity of the buffer before the call, the bytes really written after
  // it.
  uLongf packed_len = packed.size();
  ASSERT_EQ(compress(packed.data(), &packed_len, reinterpret_cast<const Bytef*>(in.data()), in.size()), Z_OK);
  EXPECT_LT(packed_len, 100u);
  // The zlib format does not record the unpacked size, so the caller has to know it; here it is
  // the 1000 bytes of the input.
  std::string back(in.size(), '\0');
  uLongf back_len = back.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &back_len, packed.data(), packed_len), Z_OK);
  EXPECT_EQ(back, in);
}

TEST(WindowsDeps, PngToMemory) {
  // Zeroed first, since libpng expects unused fields, the opaque pointer among them, to be null.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 4;
  image.height = 4;
  image.format = PNG_FORMAT_GRAY;
  // 4 x 4 pixels at one gray byte each make 16 bytes. The row stride of 0 passed below means that
  // rows follow each other without gaps.
  const std::vector<unsigned char> pixels(16, 0x80);
  png_alloc_size_t size = 0;
  // With a null buffer the call only computes the size needed; the second call then writes into a
  // buffer of that size.
  ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<unsigned char> buf(size);
  ASSERT_TRUE(png_image_write_to_memory(&image, buf.data(), &size, 0, pixels.data(), 0, nullptr));
  ASSERT_GE(size, 8u);
  EXPECT_EQ(std::memcmp(buf.data(), "\x89PNG\r\n\x1a\n", 8), 0);
}

TEST(WindowsDeps, QrEncode) {
  // Version 0 lets the library pick the smallest symbol that fits. The smallest QR code is 21
  // modules wide, which is the lower bound checked below.
  QRcode* qr = QRcode_encodeString("https://example.invalid/x", 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(qr, nullptr);
  EXPECT_GE(qr->width, 21);
  QRcode_free(qr);
}

TEST(WindowsDeps, PugixmlParse) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<ENVELOPE><AMOUNT>12.50</AMOUNT></ENVELOPE>"));
  // The value is compared as text, so the trailing zero of "12.50" counts.
  EXPECT_STREQ(doc.child("ENVELOPE").child_value("AMOUNT"), "12.50");
}

TEST(WindowsDeps, Re2Match) {
  std::string word;
  int number = 0;
  // FullMatch must consume the whole input: the letters stop at "invoice", and "42" is converted
  // to an int for the second capture.
  EXPECT_TRUE(RE2::FullMatch("invoice42", "([a-z]+)(\\d+)", &word, &number));
  EXPECT_EQ(word, "invoice");
  EXPECT_EQ(number, 42);
}

TEST(WindowsDeps, HpdfDocument) {
  // Without an error handler, failures show up as null handles and status codes, which is what the
  // checks below look at.
  HPDF_Doc pdf = HPDF_New(nullptr, nullptr);
  ASSERT_NE(pdf, nullptr);
  HPDF_Page page = HPDF_AddPage(pdf);
  ASSERT_NE(page, nullptr);
  HPDF_Page_BeginText(page);
  // Font and text operators are valid only between BeginText and EndText.
  HPDF_Page_SetFontAndSize(page, HPDF_GetFont(pdf, "Helvetica", nullptr), 12);
  HPDF_Page_TextOut(page, 50, 700, "Statement");
  HPDF_Page_EndText(page);
  ASSERT_EQ(HPDF_SaveToStream(pdf), HPDF_OK);
  EXPECT_GT(HPDF_GetStreamSize(pdf), 100u);
  // Frees the page and font as well, since the document owns them.
  HPDF_Free(pdf);
}

TEST(WindowsDeps, Json) {
  EXPECT_EQ(nlohmann::json::parse(R"({"a":[1,2]})")["a"][1], 2);
}

TEST(WindowsDeps, HttplibLoopback) {
  httplib::SSLClient tls("localhost", 1);  // TLS client object only: exercises the OpenSSL build
  httplib::Server server;
  server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  // Binding before the thread starts makes the chosen port known here, so the client cannot race
  // for it.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread runner([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/ping");
  // Stop and join come before the assertions: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  server.stop();
  runner.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "pong");
}
