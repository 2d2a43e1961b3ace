// Small text helpers of the tool: case and surrounding blanks.
#pragma once

#include <cctype>
#include <string>

namespace drelmo_cli {

inline std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Without the spaces and tabs at either end.
inline std::string Trim(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

}  // namespace drelmo_cli
