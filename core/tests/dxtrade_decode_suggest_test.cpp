// The symbol-search response reader and the market-depth filter objects.
#include <gtest/gtest.h>

#include "core/dxtrade/stream_decoder.h"
#include "core/dxtrade/subscription_filters.h"
#include "core/dxtrade/suggest.h"

namespace core::dxtrade {
namespace {

// Accepted shapes: a missing `root` or `suggests` gives an empty list, and a struct may come as an
// array read by position. In `[[[[5,"IBM"]]]]` the outer array holds `root`, that one holds
// `suggests`, and the innermost gives `id` 5 and `name` "IBM". A null field stays at its default.
TEST(ReadSuggestResponse, AcceptedTexts) {
  struct Case {
    const char* text;
    // Holds the expected hits, compared whole to the result, field by field through `==`.
    std::vector<DxTradeSuggest> want;
  };
  // `id` keeps its raw JSON text: 1234 stays unquoted and "X1" keeps its quotes. An integer
  // `tickSize` such as 1 is read as 1.0.
  const Case cases[] = {
      {R"({"root":{"suggests":[{"id":1234,"name":"AAPL","description":"Apple","type":"STOCK","exchange":"NASDAQ",
          "tickSize":0.01},{"id":"X1","name":"MSFT","tickSize":1}]}})",
       {{.id = JsonValue("1234"), .name = "AAPL", .description = "Apple", .type = "STOCK", .exchange = "NASDAQ",
         .tickSize = 0.01},
        {.id = JsonValue(R"("X1")"), .name = "MSFT", .tickSize = 1.0}}},
      {"{}", {}},
      {R"({"root":{}})", {}},
      {R"({"root":{"suggests":[]}})", {}},
      {R"({"root":[]})", {}},
      {R"([])", {}},
      {R"([[[[5,"IBM"]]]])", {{.id = JsonValue("5"), .name = "IBM"}}},
      {R"({"root":{"suggests":[{"id":null,"name":null,"tickSize":null}]}})", {{}}},
      // Unknown keys are skipped whatever they hold, even repeated ones.
      {R"({"other":1,"other":{"a":[1]},"root":{"x":null,"suggests":[{"name":"A","extra":{"n":{"name":1}},"extra":2}]}})",
       {{.name = "A"}}},
      {" \n\t{\"root\":{\"suggests\":[]}} \r\n ", {}},
      // A skipped key given twice, whose first value repeated a key of a hit: the hits after it are unharmed.
      {R"({"root":{"suggests":[{"x":{"name":1,"name":2},"x":0},{"name":"B"},{"name":"C"}]}})",
       {{}, {.name = "B"}, {.name = "C"}}},
  };
  // ASSERT stops the whole test at the first refused text and prints that text with the reader's
  // message.
  for (const Case& c : cases) {
    const auto hits = read_suggest_response(c.text);
    ASSERT_TRUE(hits.has_value()) << c.text << ": " << hits.error().message;
    EXPECT_EQ(*hits, c.want) << c.text;
  }
}

// Whatever JSON kind the `id` has, `json_value_text` gives it back as plain text.
TEST(ReadSuggestResponse, IdAsResultText) {
  const auto hits = read_suggest_response(R"({"root":{"suggests":[{"id":1234},{"id":"AB C"},{"id":1.5}]}})");
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 3u);
  // Numbers come back as written, so 1.5 is not reformatted and 1234 gets no decimal point.
  EXPECT_EQ(json_value_text(*(*hits)[0].id), "1234");
  // A string comes back without its quotes, with the inner space kept.
  EXPECT_EQ(json_value_text(*(*hits)[1].id), "AB C");
  EXPECT_EQ(json_value_text(*(*hits)[2].id), "1.5");
}

// Refusals name the expected type or length and the backticked path of the bad value. They also
// cover duplicate known keys and a value of the wrong kind.
TEST(ReadSuggestResponse, RefusedTexts) {
  // The length cases show the positional form's limits. A suggest array may hold at most 6
  // elements, so 7 is refused, and `root` must hold exactly 1, so 2 is refused.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"root":null})", "invalid type: null, expected struct MultiAssetRoot at `root`"},
      {R"({"root":5})", "invalid type: integer `5`, expected struct MultiAssetRoot at `root`"},
      {R"({"root":{"suggests":null}})", "invalid type: null, expected a sequence at `root.suggests`"},
      {R"({"root":{"suggests":{}}})", "invalid type: map, expected a sequence at `root.suggests`"},
      {R"({"root":{"suggests":[{"name":"A"},"x"]}})",
       R"(invalid type: string "x", expected struct DxTradeSuggest at `root.suggests[1]`)"},
      {R"({"root":{"suggests":[{"name":"A","name":"B"}]}})",
       "duplicate field `name` in struct DxTradeSuggest at `root.suggests[0]`"},
      {R"({"root":{"suggests":[],"suggests":[]}})", "duplicate field `suggests` in struct MultiAssetRoot at `root`"},
      {R"({"root":{},"root":{}})", "duplicate field `root` in struct MultiAssetSuggestResponse"},
      {R"({"root":{"suggests":[{"tickSize":"0.01"}]}})",
       R"(invalid type: string "0.01", expected f64 at `root.suggests[0].tickSize`)"},
      {R"({"root":{"suggests":[{"name":5}]}})", "invalid type: integer `5`, expected a string at `root.suggests[0].name`"},
      {R"({"root":{"suggests":[[1,2,3,4,5,6,7]]}})",
       "invalid length 7, expected struct DxTradeSuggest with 6 elements at `root.suggests[0]`"},
      {R"({"root":[[],[]]})", "invalid length 2, expected struct MultiAssetRoot with 1 element at `root`"},
      {R"("root")", R"(invalid type: string "root", expected struct MultiAssetSuggestResponse)"},
  };
  // The message is compared exactly, so any change to its wording or path format breaks these
  // cases.
  for (const auto& [text, message] : cases) {
    const auto hits = read_suggest_response(text);
    ASSERT_FALSE(hits.has_value()) << text;
    EXPECT_EQ(hits.error().message, message) << text;
  }
  // Syntax errors and trailing characters carry the parser's own description.
  for (const char* text : {R"({"root":{}} x)", R"({"root":{}}{})", R"({"root":)", "", "\xEF\xBB\xBF{}"}) {
    // Trailing text, a second object, a cut-off text, an empty text and stray leading bytes all
    // fail before any field is read.
    const auto hits = read_suggest_response(text);
    ASSERT_FALSE(hits.has_value()) << text;
    // Only the "parse error" part is checked, because the rest of the message is the parser's own
    // wording.
    EXPECT_NE(hits.error().message.find("parse error"), std::string::npos) << hits.error().message;
  }
}

// Each symbol yields an ORDER filter, then a COMPOSITE_REGIONAL filter, in the order given, and
// repeated symbols are not merged.
TEST(SubscriptionFilters, TwoObjectsPerSymbolInOrder) {
  // Filters are compared as their serialized text, so key order and escaping are part of the
  // contract.
  const auto texts = [](std::vector<std::string> symbols) {
    std::vector<std::string> out;
    for (const JsonValue& filter : subscription_filters(symbols)) out.push_back(filter.text());
    return out;
  };
  // No symbols gives no filters at all.
  EXPECT_TRUE(texts({}).empty());
  EXPECT_EQ(texts({"A", "B", "A"}), (std::vector<std::string>{
                                        R"({"modelFilter":"ORDER","symbol":"A"})",
                                        R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"A"})",
                                        R"({"modelFilter":"ORDER","symbol":"B"})",
                                        R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"B"})",
                                        R"({"modelFilter":"ORDER","symbol":"A"})",
                                        R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"A"})",
                                    }));
  // A quote and a backslash in a symbol are escaped in the JSON. An empty symbol still yields both
  // filters.
  EXPECT_EQ(texts({R"(a"b\ c)", ""}), (std::vector<std::string>{
                                          R"({"modelFilter":"ORDER","symbol":"a\"b\\ c"})",
                                          R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":"a\"b\\ c"})",
                                          R"({"modelFilter":"ORDER","symbol":""})",
                                          R"({"modelFilter":"COMPOSITE_REGIONAL","symbol":""})",
                                      }));
}

}  // namespace
}  // namespace core::dxtrade
