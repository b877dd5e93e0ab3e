#pragma once
// The program completes its own command line: the shell's completion only hands it the line
// typed so far and shows what it answers, so the commands, options, value kinds and the
// known-hosts store are known here alone.
#include <QString>
#include <QStringList>

namespace cli {

// How the shell is to show the candidates: as file names (quoted as the shell quotes them,
// folders ending in "/") or as words.
enum class CandidateKind { files, words };

struct Candidates {
    CandidateKind kind = CandidateKind::words;
    QStringList words;  // each a whole word (the word under the cursor completed)
};

// What may stand for the last word of `line` (the command line up to the cursor, the program's
// name first; blanks part words, quotes and backslashes as the shell reads them).
Candidates complete_line(const QString& line);

// The answer as --complete-args prints it: the kind ("files" or "words") on the first line,
// then a candidate a line.
QString candidates_text(const Candidates& candidates);

}  // namespace cli
