// A mistake on the command line, told as such: the tool exits with status 2.
#pragma once

#include <stdexcept>

namespace drelmo_cli {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace drelmo_cli
