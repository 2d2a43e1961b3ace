// Kdenlive's description of the filter against the effect's declarations: every
// parameter in order, its kind, name, range and default, and the mapping of its
// range onto frei0r's 0..1, so the description cannot drift from the effect.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frei0r/Declarations.h"
#include "tests/frei0r/Frei0rFixture.h"

namespace {

using drelmo_frei0r::Kind;

// Finds tags in the description by plain string search, turns each into an Element, and compares
// them with what Frei0rParams makes of the declared parameters. Elements supplies the attributes
// and body, from which Number and Inner then read single values. The test pairs the two lists by
// position, so it asserts equal sizes before its loop indexes both. Each kind of parameter then
// has its own checks, because sliders, lists, switches and colours write their defaults
// differently.
struct Element {
    std::map<std::string, std::string> attributes;
    std::string body;  // the text up to the closing tag
};

// Every <tag ...> of the file with its attributes; enough for this flat file.
std::vector<Element> Elements(const std::string& text, const std::string& tag) {
    std::vector<Element> found;
    // The space after the tag keeps a search for "effect" from matching a longer tag such as
    // "effects". A tag without attributes is not found.
    for (size_t at = text.find("<" + tag + " "); at != std::string::npos; at = text.find("<" + tag + " ", at + 1)) {
        // The first '>' ends the head, so no attribute value may contain one.
        const size_t end = text.find('>', at);
        Element e;
        const std::string head = text.substr(at, end - at);
        for (size_t eq = head.find("=\""); eq != std::string::npos; eq = head.find("=\"", eq + 1)) {
            const size_t nameStart = head.rfind(' ', eq) + 1;
            const size_t close = head.find('"', eq + 2);
            e.attributes[head.substr(nameStart, eq - nameStart)] = head.substr(eq + 2, close - eq - 2);
        }
        e.body = text.substr(end + 1, text.find("</" + tag + ">", end) - end - 1);
        found.push_back(e);
    }
    return found;
}

// Matches only a child tag without attributes, and adds 2 to the tag's length to step over '<' and
// '>'. A missing child gives an empty string.
std::string Inner(const std::string& body, const std::string& tag) {
    const size_t start = body.find("<" + tag + ">");
    if (start == std::string::npos) return {};
    const size_t from = start + tag.size() + 2;
    return body.substr(from, body.find("</" + tag + ">", from) - from);
}

// The NAN fallback makes a missing min, max or default fail its check, since NaN neither equals
// nor is near anything.
double Number(const Element& e, const std::string& name, double fallback = NAN) {
    const auto found = e.attributes.find(name);
    return found == e.attributes.end() ? fallback : std::stod(found->second);
}

TEST(KdenliveDescription, MatchesTheEffectsDeclarations) {
    std::ifstream file(KDENLIVE_DESCRIPTION);
    ASSERT_TRUE(file) << KDENLIVE_DESCRIPTION;
    std::stringstream text;
    text << file.rdbuf();
    const auto effect = Elements(text.str(), "effect");
    ASSERT_EQ(effect.size(), 1u);
    EXPECT_EQ(effect[0].attributes.at("tag"), "frei0r.drelmo");
    const auto described = Elements(text.str(), "parameter");
    const auto params = drelmo_frei0r::Frei0rParams(frei0r_test::Declared());
    ASSERT_EQ(described.size(), params.size());

    for (size_t i = 0; i < params.size(); ++i) {
        const auto& p = params[i];
        const Element& e = described[i];
        SCOPED_TRACE(p.name);
        EXPECT_EQ(e.attributes.at("name"), p.name);
        EXPECT_EQ(Inner(e.body, "name"), p.name);
        const std::string type = e.attributes.at("type");
        switch (p.kind) {
            case Kind::Slider:
            case Kind::Percent: {
                EXPECT_EQ(type, "animated");
                // Declared limits are single precision; the description gives them as typed.
                EXPECT_EQ(float(Number(e, "min")), float(p.min));
                EXPECT_EQ(float(Number(e, "max")), float(p.max));
                EXPECT_EQ(float(Number(e, "default")), float(p.dephault));
                // Kdenlive passes value / factor - offset to the filter.
                const double factor = Number(e, "factor", 1), offset = Number(e, "offset", 0);
                // For a range of -100 to 100, factor 200 and offset -0.5 give 0 at the minimum, 1
                // at the maximum and 0.5 for a default of 0.
                EXPECT_NEAR(Number(e, "min") / factor - offset, 0, 1e-12);
                EXPECT_NEAR(Number(e, "max") / factor - offset, 1, 1e-12);
                EXPECT_NEAR(Number(e, "default") / factor - offset, p.defaultX, 1e-12);
                break;
            }
            case Kind::Choice: {
                EXPECT_EQ(type, "list");
                EXPECT_EQ(Number(e, "default"), p.defaultX);
                std::stringstream values(e.attributes.at("paramlist"));
                std::stringstream names(Inner(e.body, "paramlistdisplay"));
                std::string value, name;
                for (size_t c = 0; c < p.choices.size(); ++c) {
                    ASSERT_TRUE(std::getline(values, value, ';'));
                    ASSERT_TRUE(std::getline(names, name, ','));
                    // Choices count from 1, so the first value in paramlist must map to 1.
                    EXPECT_EQ(drelmo_frei0r::ValueOf(p, std::stod(value)), double(c + 1)) << value;
                    EXPECT_EQ(name, p.choices[c]);
                }
                // Both lists must be used up here, so an extra entry in either one fails.
                EXPECT_FALSE(std::getline(values, value, ';'));
                EXPECT_FALSE(std::getline(names, name, ','));
                break;
            }
            case Kind::Switch:
                EXPECT_EQ(type, "bool");
                EXPECT_EQ(Number(e, "default"), p.dephault);
                break;
            case Kind::Colour: {
                EXPECT_EQ(type, "color");
                // Room for '#', six digits and the final null. The digits are lower case, so 255,
                // 128, 0 must be described as #ff8000.
                char hex[8];
                std::snprintf(hex, sizeof hex, "#%02x%02x%02x", p.defaultColour.red, p.defaultColour.green,
                              p.defaultColour.blue);
                EXPECT_EQ(e.attributes.at("default"), hex);
                break;
            }
        }
    }
}

}  // namespace
