/*
 * Covers the way from a JSON request body to the form a printer receives. One half pins the output
 * side, cleaning, encoding and wrapping the label text, and holds the one-pass printerFormFor to
 * the same result as those steps in turn. The other half pins the input side: decodeJob is checked
 * against a table, and JobDecoder, fed the same body in pieces, must then agree with a decode of
 * the whole. The label scan is compared in the same way with the plain parser, first at every cut
 * and then on random bodies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "printer/job.hpp"
#include "printer/json_scan.hpp"
#include "support/form_reference.hpp"

using namespace qprinter;
using qtest::encodeZPL;
using qtest::printerForm;

// Only port 80 is left out of the URL. Other values are written as they are, even 0, -1 or 70000,
// and the host is not escaped, so neither is validated at this step.
TEST(BuildPrinterURL, Ports) {
  EXPECT_EQ(buildPrinterURL("10.0.0.5", 80), "http://10.0.0.5");
  EXPECT_EQ(buildPrinterURL("10.0.0.5", 81), "http://10.0.0.5:81");
  EXPECT_EQ(buildPrinterURL("10.0.0.5", 0), "http://10.0.0.5:0");
  EXPECT_EQ(buildPrinterURL("10.0.0.5", -1), "http://10.0.0.5:-1");
  EXPECT_EQ(buildPrinterURL("a b/c", 70000), "http://a b/c:70000");
}

TEST(CleanZPL, Table) {
  // Tabs, line breaks and form feeds vanish wherever they stand, while spaces, vertical tabs and
  // U+00A0 inside the text stay. At the ends, Unicode white space goes too, here U+00A0 and U+0085
  // in their two-byte UTF-8 form.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\xc2\xa0 ", ""},       {"^XA\r\n^FO10,10\r\n^XZ\r\n", "^XA^FO10,10^XZ"},
      {"a\tb\fc\rd\ne", "abcde"},   {"a\vb c", "a\vb c"},
      {"a\xc2\xa0z", "a\xc2\xa0z"}, {"\xc2\xa0^XA\xc2\x85", "^XA"},
  };
  for (const auto &[in, want] : cases)
    EXPECT_EQ(cleanZPL(in), want) << in;
}

TEST(EncodeZPL, Table) {
  // Encoding works on bytes, so "é" becomes two escapes, %C3%A9. A space turns into "+", which is
  // why a real "+" has to become %2B.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" ", "+"},
      {"+", "%2B"},
      {"%", "%25"},
      {"~", "%7E"},
      {"^", "%5E"},
      {"aZ09-._", "aZ09-._"},
      {"é", "%C3%A9"},
      {"&=\n", "%26%3D%0A"},
      {"^XA^FDHi~^XZ", "%5EXA%5EFDHi%7E%5EXZ"},
  };
  for (const auto &[in, want] : cases)
    EXPECT_EQ(encodeZPL(in), want) << in;
  // printerForm takes data that is already encoded, so cleaning must come first: once encoded, the
  // line break would be %0A and no longer be removed.
  EXPECT_EQ(printerForm(encodeZPL(cleanZPL("^XA\n^XZ")), FormVariant::Print),
            "data=%5EXA%5EXZ&dev=R&oname=UNKNOWN&otype=ZPL&print=print&pw=");
  EXPECT_EQ(printerForm("", FormVariant::Preview),
            "data=&dev=R&oname=UNKNOWN&otype=ZPL&prev=preview&pw=");
}

TEST(PrinterFormFor, SameAsTheStepsOneAfterAnother) {
  std::string picture = "^XA^FO0,0^GFA,8000,8000,100,";
  for (int i = 0; i < 2000; ++i)
    picture += "00FF3C7E";
  picture += "^FS^XZ";
  // Every byte value inside runs that stay as they are, at varied places of a 16-byte block.
  std::string everyByte = "^XA";
  // Appending a char rather than a C string keeps byte 0 in the text. The runs of 0 to 36 letters
  // shift each byte's offset.
  for (int b = 0; b < 256; ++b)
    everyByte += std::string(static_cast<std::size_t>(b % 37), 'k') + static_cast<char>(b);
  everyByte += "Zz09-._";
  const std::string cases[] = {
      "",
      " \u00a0\t^XA\r\n^FD a~b & c=d\f^XZ\n\u3000",
      "\xc3\xa9\xff^FD\x01%+~",
      "   ",
      picture,
      everyByte,
  };
  for (const auto &in : cases)
    for (const auto v : {FormVariant::Print, FormVariant::Preview}) {
      const std::string form = printerFormFor(in, v);
      // The three separate steps are the reference, so a change to cleaning or escaping has to be
      // made in both places.
      EXPECT_EQ(form, printerForm(encodeZPL(cleanZPL(in)), v)) << in.substr(0, 40);
      // Measured exactly: its one allocation is its size (a short string's room is fixed).
      if (form.size() > 2 * sizeof(std::string)) {
        EXPECT_EQ(form.capacity(), form.size());
      }
    }
}

TEST(DecodeJob, Table) {
  struct Case {
    std::string body;
    // When false, the fields below are placeholders and are not compared.
    bool ok;
    std::string ip;
    std::int64_t port;
    std::string zpl;
  };
  // Only the first JSON value counts, so text after it is ignored, but it must be complete and be
  // an object or null. Names match in any case. A later duplicate wins, except that null leaves
  // the field as it was: "x" then null stays "x". The port must be written as an integer that fits
  // 64 signed bits, so 80.0, 8e1 and 9223372036854775808 (one past the maximum) are refused. Lone
  // surrogates and invalid UTF-8 bytes become U+FFFD.
  const Case cases[] = {
      {R"({"ip":"10.0.0.5","port":9100,"prefix":"/printer","zpl":"^XA^XZ"})", true, "10.0.0.5",
       9100, "^XA^XZ"},
      {"", false, "", 0, ""},
      {"   ", false, "", 0, ""},
      {"null", true, "", 0, ""},
      {"{}", true, "", 0, ""},
      {R"({"ip":"a"} {"ip":"b"})", true, "a", 0, ""},
      {R"({"ip":"a"} garbage)", true, "a", 0, ""},
      {R"({"ip":"a")", false, "", 0, ""},
      {"[1]", false, "", 0, ""},
      {"\"x\"", false, "", 0, ""},
      {"80", false, "", 0, ""},
      {"true", false, "", 0, ""},
      {R"({"port":80.0})", false, "", 0, ""},
      {R"({"port":8e1})", false, "", 0, ""},
      {R"({"port":"80"})", false, "", 0, ""},
      {R"({"port":9223372036854775808})", false, "", 0, ""},
      {R"({"port":-1})", true, "", -1, ""},
      {R"({"port":null})", true, "", 0, ""},
      {R"({"IP":"x","Zpl":"z","PORT":7})", true, "x", 7, "z"},
      {R"({"ip":"x","ip":null})", true, "x", 0, ""},
      {R"({"ip":"x","ip":"y"})", true, "y", 0, ""},
      {R"({"ip":1,"zpl":"z"})", false, "", 0, ""},
      {R"({"ip":"x","copies":[1,{"a":[2]}],"zpl":"z"})", true, "x", 0, "z"},
      {R"({"ip":"\u00e9\ud83d\ude00"})", true, "é😀", 0, ""},
      {R"({"ip":"\ud800x"})", true, "\xEF\xBF\xBDx", 0, ""},
      {"{\"ip\":\"a\xff"
       "b\"}",
       true,
       "a\xEF\xBF\xBD"
       "b",
       0, ""},
      {R"({"ip":"\\ud800"})", true, "\\ud800", 0, ""},
      // Unknown members are skipped whatever their (well-formed) number; known ones still fail.
      {R"({"ip":"x","zpl":"y","n":1e9999999999})", true, "x", 0, "y"},
      {R"({"n":[-0.5E-00000000000000000001],"ip":"x"})", true, "x", 0, ""},
      {R"({"ip":"e1234567890","n":1e+99999999999,"zpl":"2e99999999999"})", true, "e1234567890", 0,
       "2e99999999999"},
      {R"({"port":1e9999999999})", false, "", 0, ""},
      {R"({"n":1e})", false, "", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    const auto job = decodeJob(c.body);
    EXPECT_EQ(job.ok(), c.ok) << c.body;
    if (!job) {
      EXPECT_EQ(job.error(), "Invalid JSON body") << c.body;
    }
    // EXPECT does not stop the test, so a job that unexpectedly failed must be skipped here before
    // its fields are read.
    if (!job || !c.ok) continue;
    EXPECT_EQ(job->IP, c.ip) << c.body;
    EXPECT_EQ(job->Port, c.port) << c.body;
    EXPECT_EQ(job->ZPL, c.zpl) << c.body;
  }
}

TEST(JobDecoder, SameJobWhateverThePieces) {
  // Escapes and exponents the decoder rewrites, and ones it leaves, cut at every place.
  const std::string cases[] = {
      R"({"ip":"\ud800\udc00x","zpl":"a\ud83d\ude00\udc00\ud800\ud800\udc00\ud800\u0041b"})",
      R"({"n":1e123456789012,"m":[2E+12345678901,3e-1234,4e5,6E+7],"ip":"x\\ud800"})",
      R"({"zpl":"1e99999999999","n":-5e-99999999999})",
      R"({"port":9100,"prefix":"/p","zpl":"^XA\"\\\/\n^XZ"} {"ip":"\ud800)",
      R"({"ip":"a\uzz12","zpl":"b"})",
      R"({"port":1e99999999999})",
      R"({"port":1e12345678901e5})",
      "{\"ip\":\"a\xff\\ud800\"} \\",
      R"({"zpl":"x\)",
      R"({"ip":"\ud800\u)",
      R"({"n":1e)",
      "123",
  };
  // Two failures count as equal without comparing their messages. Fields are read only once both
  // sides are known to hold a job.
  auto same = [](const qnet::Result<previewRequest> &a, const qnet::Result<previewRequest> &b) {
    if (a.ok() != b.ok()) return false;
    return !a.ok() ||
           (a->IP == b->IP && a->Port == b->Port && a->Prefix == b->Prefix && a->ZPL == b->ZPL);
  };
  for (const auto &body : cases) {
    const auto whole = decodeJob(body);
    // Cuts are ascending offsets into the body. The rest after the last cut is fed separately, so
    // no cuts at all means one single piece.
    auto inPieces = [&](const std::vector<std::size_t> &cuts) {
      JobDecoder d(body.size());
      std::size_t at = 0;
      for (const std::size_t cut : cuts) {
        d.feed(std::string_view(body).substr(at, cut - at));
        at = cut;
      }
      d.feed(std::string_view(body).substr(at));
      return d.finish();
    };
    for (std::size_t k = 1; k <= 13; k += 3) {
      std::vector<std::size_t> cuts;
      // With k = 4, a 10-byte body is cut at 4 and 8, giving pieces of 4, 4 and 2 bytes.
      for (std::size_t at = k; at < body.size(); at += k)
        cuts.push_back(at);
      EXPECT_TRUE(same(inPieces(cuts), whole)) << body << " in pieces of " << k;
    }
    // Takes every pair a <= b, both ends included, so the first, middle or last piece may be
    // empty. A body of n bytes is split (n+1)(n+2)/2 ways: 10 for "123".
    for (std::size_t a = 0; a <= body.size(); ++a)
      for (std::size_t b = a; b <= body.size(); ++b)
        EXPECT_TRUE(same(inPieces({a, b}), whole)) << body << " cut at " << a << ", " << b;
  }
}

TEST(JobDecoder, DeepBodyTrickledInTinyPieces) {
  // Nesting near the parser's limit with many rewritten escapes, one byte at a time: each
  // piece or rewrite resuming the parser through every level would take seconds here.
  std::string body = R"({"a":)" + std::string(9000, '[') + '"';
  for (int i = 0; i < 2000; ++i)
    body += R"(\ud800)";
  body += '"' + std::string(9000, ']') + R"(,"ip":"h","zpl":"z\ud800"})";
  JobDecoder d(body.size());
  // The view points at the loop variable, which is gone after each round, so feed must take what
  // it needs before it returns.
  for (const char c : body)
    d.feed(std::string_view(&c, 1));
  const auto job = d.finish();
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->IP, "h");
  EXPECT_EQ(job->ZPL, "z\xEF\xBF\xBD");
}

TEST(FirstValueEnd, SameEndWhateverThePieces) {
  std::string longText = R"({"zpl":")";
  // Each unit is 11 bytes long, which shares no factor with 7 or 4096, so successive cuts fall at
  // different places in it, between a backslash and its partner too.
  for (int i = 0; i < 3000; ++i)
    longText += R"(^FD\"a\\b\n)";
  const std::size_t longEnd = longText.size() + 2; // after the closing quote and brace
  longText += "\"} trailing";
  // body → offset just past the first value's end (npos: not before the body ends)
  const std::pair<std::string, std::size_t> cases[] = {
      {R"({"ip":"a\"}b","zpl":"x"} rest)", 24},
      {R"( ["a\\",{"b":"]"}] x)", 18},
      {R"("\\\"" x)", 6},
      {"123 ", std::string::npos},
      {R"({"a":"unterminated)", std::string::npos},
      {longText, longEnd},
  };
  for (const auto &[body, want] : cases) {
    for (const std::size_t k : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, body.size()}) {
      SCOPED_TRACE(body.substr(0, 30) + " in pieces of " + std::to_string(k));
      FirstValueEnd end;
      std::size_t doneAfter = std::string::npos;
      // Feeding stops at the first true, as nothing past the value's end is needed.
      for (std::size_t at = 0; at < body.size(); at += k) {
        if (end.feed(std::string_view(body).substr(at, k))) {
          doneAfter = std::min(at + k, body.size());
          break;
        }
      }
      if (want == std::string::npos) {
        EXPECT_EQ(doneAfter, std::string::npos);
      } else {
        // Done with the piece that holds the value's last byte.
        EXPECT_EQ(doneAfter, std::min(((want - 1) / k + 1) * k, body.size()));
      }
    }
  }
}

namespace {
bool sameJob(const qnet::Result<previewRequest> &a, const qnet::Result<previewRequest> &b) {
  if (a.ok() != b.ok()) return false;
  return !a.ok() ||
         (a->IP == b->IP && a->Port == b->Port && a->Prefix == b->Prefix && a->ZPL == b->ZPL);
}

// The body decoded in pieces cut at `cuts` (ascending), the label text scanned or parsed.
qnet::Result<previewRequest> decodeCut(std::string_view body, const std::vector<std::size_t> &cuts,
                                       bool scanLabel) {
  JobDecoder d(body.size(), scanLabel);
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    // Equal cuts feed an empty piece. A cut below the one before would wrap the unsigned length
    // and feed the rest of the body too early, hence the ascending order.
    d.feed(body.substr(at, cut - at));
    at = cut;
  }
  d.feed(body.substr(at));
  return d.finish();
}
} // namespace

TEST(JobDecoder, LabelScanSameAsTheParserAtEveryCut) {
  // Every kind of escape and refusal within the label text, and keys that do or do not name it.
  const std::string cases[] = {
      R"({"zpl":"a\"b\\c\/d\be\ff\ng\rh\ti\u0041\u00e9\u20ac\ud83d\ude00\u0000j"})",
      R"({"ZPL":"\ud800x\udc00\ud800\ud800\udc00","ip":"h","zpl":null})",
      R"({"\u005apl":"a\nb","z\u0070l":"c"} {"zpl":"d"})",
      "{\"zpl\":\"a\xff\xc3\xa9\\u00c3\xa9\xe2\x82\"}",
      "{\"zpl\":\"a\tb\"}",
      "{\"zpl\":\"a\x7f\x1f\"}",
      R"({"zpl":"a\x"})",
      R"({"zpl":"a\u12G4"})",
      R"({"zpl":"a\n)",
      R"({"zpl" : "x", "zpl":1})",
      R"({"zpl":"x","zpl":"y"})",
      R"({"n":{"zpl":"x"},"a":["zpl","y"],"zpl":"z"})",
      R"(["zpl",{"zpl":"x"}])",
      R"({"zpl":"a","b" "c"})",
      R"({"zp":"a","zpla":"b","zpl\u0000":"c"})",
  };
  for (const auto &body : cases) {
    // The plain parser on the uncut body sets the expected result, so a refusal must be matched as
    // well as a job.
    const auto want = decodeCut(body, {}, false);
    EXPECT_TRUE(sameJob(decodeCut(body, {}, true), want)) << body;
    for (std::size_t a = 0; a <= body.size(); ++a)
      for (std::size_t b = a; b <= body.size(); ++b)
        EXPECT_TRUE(sameJob(decodeCut(body, {a, b}, true), want))
            << body << " cut at " << a << ", " << b;
  }
}

TEST(JobDecoder, LabelScanSameAsTheParserOnRandomBodies) {
  // Bodies put together from parts a job may hold (and some it may not), perhaps broken off,
  // decoded in random pieces both ways.
  const std::vector<std::string> keys = {R"("zpl")",    R"("Zpl")",  R"("\u007apl")", R"("ip")",
                                         R"("prefix")", R"("port")", R"("x")",        R"("zp")"};
  const std::vector<std::string> bits = {"^XA^FO0,0",  R"(\n)",
                                         R"(\")",      R"(\\)",
                                         R"(\/)",      R"(\u0041)",
                                         R"(\u00e9)",  R"(\ud83d\ude00)",
                                         R"(\ud800)",  R"(\udc00)",
                                         R"(\u12G4)",  R"(\q)",
                                         "\x01",       "\xff",
                                         "\xc3\xa9",   "\xe2\x82",
                                         "00FF3C7E81", std::string(40, 'A')};
  const std::vector<std::string> others = {"null", "80",        "8e1",           "1e99999",
                                           "true", "[1,\"a\"]", R"({"zpl":"n"})"};
  // The fixed seed makes a build draw the same bodies on each run, so a failure can be repeated.
  std::mt19937 rng(25);
  // Gives 0 to n - 1, and n must not be 0. Callers that pass a body's size add 1, which covers the
  // empty body and makes its very end a possible choice.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 4000; ++round) {
    std::string body = pick(20) == 0 ? " [" : " {";
    const std::size_t members = 1 + pick(4);
    for (std::size_t m = 0; m < members; ++m) {
      if (m > 0) body += pick(2) ? "," : " , ";
      body += keys[pick(keys.size())] + (pick(2) ? ":" : " : ");
      if (pick(4) == 0) {
        body += others[pick(others.size())];
        continue;
      }
      body += '"';
      for (std::size_t k = pick(12); k > 0; --k)
        body += bits[pick(bits.size())];
      body += '"';
    }
    // Drawn apart from the opening bracket, so the two may not match and the body is then
    // malformed.
    body += pick(20) == 0 ? "]" : "}";
    if (pick(3) == 0) body += R"( {"zpl":"after"})";
    // May cut anywhere, even down to nothing or inside an escape.
    if (pick(6) == 0) body.resize(pick(body.size() + 1));
    const auto want = decodeCut(body, {}, false);
    std::vector<std::size_t> cuts;
    for (std::size_t k = pick(4); k > 0; --k)
      cuts.push_back(pick(body.size() + 1));
    // decodeCut needs ascending cuts; duplicates may stay.
    std::sort(cuts.begin(), cuts.end());
    EXPECT_TRUE(sameJob(decodeCut(body, cuts, true), want)) << body;
  }
}
