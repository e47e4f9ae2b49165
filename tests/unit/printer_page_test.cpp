/*
 * Checks what is read out of a printer's HTML pages. On the status page the first heading is
 * found, tested for the maker's name and turned into a model, from which the resolution is then
 * taken. On the preview page the image's name is picked out of the img tag.
 */
#include <gtest/gtest.h>

#include "printer/page.hpp"

using namespace qprinter;

TEST(CheckPage, HeadingModelResolution) {
  struct Case {
    std::string page;
    bool zebraHeading;
    std::string model;
    int resolution;
  };
  // Only the first h1 is considered, so Zebra in a second one does not count. A bracketed part
  // after the name is dropped.
  const Case cases[] = {
      {"<h1>Zebra Technologies\r\nXY-300dpi ZPL</h1>", true, "XY-300dpi ZPL", 300},
      {"<H1 class=x>Zebra Technologies<br>XY-300dpi ZPL</H1>", true, "Zebra Printer", 203},
      {"<h1>\nZebra Technologies\n  XY (300dpi)\n</h1>", true, "XY", 203},
      {"<h1>Zebra Technologies\n(300dpi) XY</h1>", true, "(300dpi) XY", 300},
      {"<h1>Zebra Technologies</h1>", true, "Zebra Printer", 203},
      {"<h1>ZEBRA XY-300DPI</h1>", true, "ZEBRA XY-300DPI", 203},
      {"<h1>Zebra ZT-1300dpi</h1>", true, "Zebra ZT-1300dpi", 300},
      {"<h1>Zebra \xff\xfe Q-096dpi</h1>", true, "Zebra \xff\xfe Q-096dpi", 96},
      {"<h1>\xc2\xa0 Zebra X \xc2\xa0</h1>", true, "Zebra X", 203},
      {"<h2>Zebra</h2>", false, "", 0},
      {"<h1>Acme</h1><h1>Zebra</h1>", false, "", 0},
      {"<h1>Zebra", false, "", 0},
      // The tag runs to its first ">", the heading to the first "</h1>" after it.
      {"<h1 a>Zebra<h1>b</h1>", true, "Zebra<h1>b", 203},
      {"<h1>Zebra</h1 ></h1>", true, "Zebra</h1 >", 203},
      {"<h1 x=\"a>b\">Zebra</h1>", true, "b\">Zebra", 203},
      // The earliest three digits before "dpi" count.
      {"<h1>Zebra 1234dpi 300dpi</h1>", true, "Zebra 1234dpi 300dpi", 234},
      {"<h1>Zebra 12dpi 300dpi</h1>", true, "Zebra 12dpi 300dpi", 300},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.page);
    const auto h = firstHeading(c.page);
    const bool zebra = h && hasMakerSignature(*h);
    EXPECT_EQ(zebra, c.zebraHeading) << c.page;
    // Rows without a Zebra heading end here; their model and resolution are not compared.
    if (!zebra) continue;
    const auto model = modelFromHeading(*h);
    EXPECT_EQ(model, c.model) << c.page;
    // The resolution comes from the model, not the heading: "XY (300dpi)" is cut to "XY", so the
    // 300 is lost and the default 203 results. "DPI" in capitals is not recognised either.
    EXPECT_EQ(resolutionOf(model), c.resolution) << c.page;
  }
}

TEST(PreviewPage, ImageName) {
  // Any src=" counts, even as the tail of data-src, but single quotes do not. Entities such as
  // &amp; stay undecoded.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"(<IMG SRC="png/a.png">)", "png/a.png"},
      {R"(<img src='png/a.png'>)", std::nullopt},
      {R"(<img src="">)", std::nullopt},
      {R"(<img data-src="d.png" src="s.png">)", "s.png"},
      {R"(<img src="s.png" data-src="d.png">)", "d.png"},
      {R"(<img alt=x><img src="/x.png">)", "/x.png"},
      {R"(<img src="a&amp;b.png">)", "a&amp;b.png"},
      {R"(<imgsrc="x">)", std::nullopt},
      {"<img\nsrc=\"\xff.png\">", "\xff.png"},
      // The last src=" in the tag that holds a name wins; the name stops at a quote or ">".
      {R"(<img src="a" src="b">)", "b"},
      {R"(<img src="x" src=">)", "x"},
      {R"(<img src="a><img src="b">)", "b"},
      {R"(<img <img src="q">)", "q"},
      {R"(<img src="a"><img src="b">)", "a"},
      {R"(<img Src="a" SRC="b" src=x>)", "b"},
  };
  for (const auto &[page, want] : cases)
    EXPECT_EQ(imageName(page), want) << page;
}
