// Polygons: reading vertices, the even-odd test, the box and the walks over it.
#include "goutils/gis/polygon.h"

#include <gtest/gtest.h>

namespace goutils::gis {
namespace {

Polygon Square() {
  Polygon p = NewPolygon();
  EXPECT_TRUE(p.ParseSimpleWKT_XY("0 0, 10 0, 10 10, 0 10"));
  return p;
}

TEST(GisPolygon, ContainsByTheEvenOddRule) {
  const Polygon sq = Square();
  ASSERT_TRUE(sq.IsValid());
  struct Case {
    double x, y;
    bool inside;
  };
  const Case cases[] = {{5, 5, true}, {15, 5, false}, {5, 0, true}, {5, 10, false}, {-1, 5, false}};
  for (const Case& c : cases)
    EXPECT_EQ(sq.Contain(c.x, c.y), c.inside) << c.x << "," << c.y;
  EXPECT_FALSE(NewPolygon().Contain(0, 0));
}

TEST(GisPolygon, ReadsVertexText) {
  Polygon p = Square();
  EXPECT_FALSE(p.ParseSimpleWKT_XY("1 2, 3 4"));
  EXPECT_EQ(p.XList().size(), 4u);  // unchanged

  EXPECT_TRUE(p.ParseSimpleWKT_XY("1 2,, 3 4 ,\t5 6\r\n"));
  EXPECT_EQ(p.XList(), (std::vector<double>{1, 3, 5}));
  EXPECT_EQ(p.YList(), (std::vector<double>{2, 4, 6}));

  EXPECT_TRUE(p.ParseSimpleWKT_XY("a b, 7, 8 9"));
  EXPECT_EQ(p.XList(), (std::vector<double>{0, 7, 8}));
  EXPECT_EQ(p.YList(), (std::vector<double>{0, 0, 9}));  // a missing y is 0
  EXPECT_FALSE(p.ParseSimpleWKT_XY("1 2,,"));
}

TEST(GisPolygon, BoxWalkAndRandomPoint) {
  Polygon tri = NewPolygon();
  ASSERT_TRUE(tri.ParseSimpleWKT_XY("0 0, 4 0, 0 4"));
  EXPECT_EQ(tri.Rand(), (std::pair<double, double>{0, 0}));  // no box yet
  tri.SearchBoundRect();
  EXPECT_EQ(tri.LeftTop(), (std::pair<double, double>{0, 4}));
  EXPECT_EQ(tri.RightBottom(), (std::pair<double, double>{4, 0}));

  std::vector<std::pair<double, double>> seen;
  tri.Range(0, 0, 1, 1, [&](double x, double y) {
    seen.emplace_back(x, y);
    return true;
  });
  // Rows y = 4, 3, 2, 1 (y > 0), columns x = 0..3 (x < 4), inside the triangle.
  const std::vector<std::pair<double, double>> want = {{0, 3}, {0, 2}, {1, 2},
                                                       {0, 1}, {1, 1}, {2, 1}};
  EXPECT_EQ(seen, want);

  int calls = 0;
  tri.Range(0, 0, 1, 1, [&](double, double) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);

  for (int i = 0; i < 20; ++i) {
    auto [x, y] = tri.Rand();
    EXPECT_TRUE(tri.Contain(x, y)) << x << "," << y;
  }
}

}  // namespace
}  // namespace goutils::gis
