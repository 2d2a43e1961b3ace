/*
 * Turns the list of declared parameters into two text documents, one YAML and one XML, by
 * appending piece after piece to a string. Both builders walk the list in its given order and
 * branch on each parameter's kind. They take the property name from PropertyName and the default
 * from DefaultText, as the filter does when it sets and reads its properties, so a change to
 * either function reaches the documents and the running filter together. No state is kept between
 * calls.
 */
#include "mlt/Description.h"

#include <algorithm>
#include <cctype>
#include <cstdio>


namespace drelmo_mlt {

namespace {

// A slider's limit or default as it was declared.
std::string Number(const Frei0rParam& p, double value) { return p.described.LimitText(value); }

// Looks at each input character once and appends to a separate string, so the ampersands it writes
// are not escaped again: "A & B" gives "A &amp; B". The double quote is covered too, which lets
// the result stand inside an attribute.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A YAML scalar in double quotes, for names with colons, brackets and the like.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // The backslash needs escaping as much as the quote: a name ending in one would otherwise
        // cancel the closing quote.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The declared decimals, or more where the range's ends need them (0.001 to 1).
int Decimals(const Frei0rParam& p) {
    // The declared precision is a floor that the ends of the range can only raise. With precision
    // 1 and an end written "0.001", the text has 5 characters and its point at index 1, so 5 - 1 -
    // 1 = 3 decimals result.
    int decimals = p.precision;
    for (double end : {p.min, p.max}) {
        const std::string text = Number(p, end);
        const size_t point = text.find('.');
        if (point != std::string::npos) decimals = std::max(decimals, int(text.size() - point - 1));
    }
    return decimals;
}

// Goes into the YAML without quotes and into the XML without escaping, so it must stay free of a
// colon followed by a space, of "&" and of "<".
const char* DESCRIPTION = "Contrast around a pivot lightness, keeping hues";

}  // namespace

// A run of other characters becomes one underscore, and none is kept at either end: "Contrast
// (width) %" gives contrast_width. Names that differ only in case or punctuation would share one
// property. The casts to unsigned char are needed because the character functions are undefined
// for negative values.
std::string PropertyName(const Frei0rParam& p) {
    std::string name;
    for (char c : p.name) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

std::string DefaultText(const Frei0rParam& p) {
    switch (p.kind) {
        case Kind::Slider:
        case Kind::Percent:
            return Number(p, p.dephault);
        case Kind::Choice:
        case Kind::Switch:
            // The cast drops the fraction that to_string would print for a double, giving "3" and
            // not "3.000000".
            return std::to_string(static_cast<int>(p.dephault));
        case Kind::Colour: {
            // Exactly "#", six hex digits and the terminating zero.
            char hex[8];
            std::snprintf(hex, sizeof hex, "#%02x%02x%02x", p.defaultColour.red, p.defaultColour.green,
                          p.defaultColour.blue);
            return hex;
        }
    }
    return {};
}

std::string MetadataYaml(const std::vector<Frei0rParam>& params) {
    std::string y = "schema_version: 7.0\ntype: filter\nidentifier: " + std::string(SERVICE) +
                    "\ntitle: Drelmo\nversion: 1\ncreator: The Drelmo developers\nlanguage: en\n"
                    "description: " + DESCRIPTION + "\ntags:\n  - Video\nparameters:\n";
    for (const Frei0rParam& p : params) {
        // Indentation carries the structure in YAML: two spaces start a parameter, four hold its
        // keys and six its choices. Each piece ends with a line break, so the next can start at
        // its own depth.
        y += "  - identifier: " + PropertyName(p) + "\n    title: " + Quoted(p.name) + "\n";
        switch (p.kind) {
            case Kind::Slider:
            case Kind::Percent:
                // The percent sign is quoted because a plain YAML scalar cannot begin with it.
                y += "    type: float\n    minimum: " + Number(p, p.min) + "\n    maximum: " + Number(p, p.max) +
                     "\n    default: " + DefaultText(p) + "\n    decimals: " + std::to_string(Decimals(p)) +
                     (p.kind == Kind::Percent ? "\n    unit: \"%\"" : "") + "\n    widget: slider\n";
                break;
            case Kind::Choice: {
                // The upper limit comes from p.max but the list from p.choices, so a declaration
                // must keep the two in step.
                y += "    type: integer\n    minimum: 1\n    maximum: " + std::to_string(int(p.max)) +
                     "\n    default: " + DefaultText(p) + "\n    widget: combo\n    values:\n";
                for (const std::string& c : p.choices) y += "      - " + Quoted(c) + "\n";
                break;
            }
            case Kind::Switch:
                y += "    type: boolean\n    default: " + DefaultText(p) + "\n    widget: checkbox\n";
                break;
            case Kind::Colour:
                // Without the quotes, YAML would take "#808080" after the space for a comment and
                // leave the default empty.
                y += "    type: color\n    default: " + Quoted(DefaultText(p)) + "\n    widget: color\n";
                break;
        }
        y += "    mutable: yes\n    animation: yes\n";
    }
    return y;
}

std::string KdenliveXml(const std::vector<Frei0rParam>& params) {
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE kpartgui>\n"
                    "<!-- Kdenlive's description of the MLT filter drelmo, made from the effect's own\n"
                    "     declarations: each value is in the effect's units and goes to the filter as shown. -->\n"
                    "<effect tag=\"" + std::string(SERVICE) + "\" id=\"" + SERVICE + "\" type=\"video\">\n"
                    "    <name>Drelmo</name>\n    <description>" + DESCRIPTION + "</description>\n"
                    "    <author>The Drelmo developers</author>\n";
    for (const Frei0rParam& p : params) {
        // The start tag is left open here so that each kind can add its own attributes and close
        // it. The name needs no escaping, as PropertyName lets through only letters, digits and
        // underscores.
        const std::string head = "    <parameter name=\"" + PropertyName(p) + "\" default=\"" + DefaultText(p) + "\"";
        switch (p.kind) {
            case Kind::Slider:
            case Kind::Percent:
                x += head + " type=\"animated\" min=\"" + Number(p, p.min) + "\" max=\"" + Number(p, p.max) +
                     "\" decimals=\"" + std::to_string(Decimals(p)) + "\"" +
                     (p.kind == Kind::Percent ? " suffix=\"%\"" : "") + ">\n";
                break;
            case Kind::Choice: {
                std::string values, names;
                for (size_t i = 0; i < p.choices.size(); ++i) {
                    if (i > 0) {
                        values += ';';
                        names += ',';
                    }
                    // Choices count from 1 while the index counts from 0, so three choices give
                    // the values "1;2;3".
                    values += std::to_string(i + 1);
                    names += Escaped(p.choices[i]);
                }
                x += head + " type=\"list\" paramlist=\"" + values + "\">\n        <paramlistdisplay>" + names +
                     "</paramlistdisplay>\n";
                break;
            }
            case Kind::Switch:
                x += head + " type=\"bool\">\n";
                break;
            case Kind::Colour:
                x += head + " type=\"color\">\n";
                break;
        }
        // Ends the element that the switch began. A new kind needs a case that appends head and
        // closes the tag, or this would end an element that was never started.
        x += "        <name>" + Escaped(p.name) + "</name>\n    </parameter>\n";
    }
    return x + "</effect>\n";
}

}  // namespace drelmo_mlt
