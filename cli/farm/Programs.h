// Running the scheduler's commands (sbatch, squeue, sinfo, scontrol): each is run
// from its argument vector, never through a shell, so no argument is read as
// shell text.
#pragma once

#include <string>
#include <vector>

namespace drelmo_cli {

struct ProgramRun {
    int status = -1;  // the exit status; -1 where the program could not run or died
    std::string out, err;
};

// Runs the program (looked up on PATH) and gives its exit status and everything
// it wrote. Throws std::runtime_error where it cannot be started.
ProgramRun RunProgram(const std::vector<std::string>& argv);

// A word quoted for the shell: inside single quotes, each ' written as '\''.
std::string ShellQuoted(const std::string& word);

}  // namespace drelmo_cli
