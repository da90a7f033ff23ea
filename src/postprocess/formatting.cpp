// Spoken formatting: dictated line breaks, web addresses and file paths become
// characters where the neighbouring words make a command likely; prose stays.
#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/utf8.h"
#include "postprocess/internal.h"
#include "postprocess/runes.h"

namespace orvane::postprocess {

namespace {

using WordSet = std::unordered_set<std::string_view>;

const WordSet& urlSchemes() {
    static const WordSet set = {"http", "https", "ftp", "ws", "wss", "file"};
    return set;
}

// Top-level folders that make a single-segment absolute path believable.
const WordSet& topLevelFolders() {
    static const WordSet set = {"users", "library", "applications", "volumes", "system", "etc", "var",
                                "tmp",   "opt",     "usr",          "home",    "dev",    "bin", "sbin",
                                "srv",   "mnt",     "proc",         "sys",     "root"};
    return set;
}

// Words that never name a path segment; one of them ends a path.
const WordSet& functionWords() {
    static const WordSet set = {
        "i",      "you",     "he",   "she",  "it",    "we",    "they", "me",    "him",   "her",    "us",    "them",
        "my",     "your",    "his",  "its",  "our",   "their", "will", "would", "shall", "should", "can",   "could",
        "may",    "might",   "must", "is",   "am",    "are",   "was",  "were",  "be",    "been",   "being", "have",
        "has",    "had",     "do",   "does", "did",   "the",   "a",    "an",    "and",   "or",     "but",   "if",
        "then",   "than",    "that", "this", "these", "those", "with", "from",  "for",   "about",  "into",  "onto",
        "across", "through", "in",   "at",   "on",    "to",    "by",   "as",    "of",    "via",
    };
    return set;
}

// Words that act on or name a path: after one of them, "slash" and a top-level
// folder begin an absolute path ("Open slash Users slash guest") instead of
// continuing the word as the first folder of a relative one ("build slash bin").
const WordSet& pathIntroducers() {
    static const WordSet set = {"cd",     "ls",   "cat",   "open",   "edit",      "view", "see",    "check",  "visit",
                                "browse", "run",  "save",  "load",   "copy",      "move", "delete", "remove", "read",
                                "show",   "find", "mount", "folder", "directory", "file", "path",   "under",  "inside"};
    return set;
}

// A "slash" after one of these is the ordinary word.
const WordSet& slashProseBefore() {
    static const WordSet set = {"a",     "an",   "the",  "will",   "would",   "can",       "could",  "should",
                                "might", "may",  "must", "he",     "she",     "they",      "we",     "i",
                                "you",   "word", "say",  "saying", "replace", "replacing", "literal"};
    return set;
}

// A line-break command after one of these is talked about, not given.
const WordSet& lineBreakProseBefore() {
    static const WordSet set = {
        "a",     "an",     "the",    "this",      "that",    "these",  "those",     "my",    "your",
        "our",   "their",  "his",    "her",       "each",    "every",  "literal",   "extra", "blank",
        "empty", "single", "double", "replacing", "replace", "insert", "inserting", "add",   "adding",
        "word",  "phrase", "say",    "saying",    "without", "no",
    };
    return set;
}

// A line-break command followed by one of these is talked about, not given.
const WordSet& lineBreakProseAfter() {
    static const WordSet set = {
        "directive", "directives", "character", "characters", "char",       "chars", "symbol", "symbols", "command",
        "commands",  "token",      "tokens",    "key",        "keys",       "of",    "in",     "is",      "was",
        "are",       "were",       "means",     "mean",       "represents", "into",  "with",   "from",
    };
    return set;
}

// The character a spoken separator stands for inside a web address, or 0.
char separatorChar(std::string_view word) {
    // Zero means the word is no separator, which ends the address in matchURLPrefix.
    if (word == "dot") return '.';
    if (word == "slash") return '/';
    if (word == "colon") return ':';
    if (word == "dash" || word == "hyphen") return '-';
    return 0;
}

// The text is a view into the line given to tokenize, so that line must outlive the tokens. It
// keeps the word as dictated for output when no rule applies, while the word lists are checked
// against the lower-cased core.
struct Token {
    std::string_view text;
    TokenParts parts;
    std::string lower;  // the core, lower-cased
};

// "(Open," splits into lead "(", core "Open" and trail ",", with "open" as the lower-cased core.
// The spacing between words is not kept.
std::vector<Token> tokenize(std::string_view line) {
    std::vector<Token> tokens;
    for (std::string_view word : fields(line)) {
        TokenParts parts = splitTokenPunct(word);
        tokens.push_back({word, parts, toLowerString(parts.core)});
    }
    return tokens;
}

using Tokens = std::vector<Token>;

// Recognisers often put commas between spoken words, so a separator may carry one.
bool trailEmptyOrComma(const Token& t) {
    return t.parts.trail.empty() || t.parts.trail == ",";
}

// The comma is only tolerated, not kept: callers write the character the word stands for and drop
// the token's punctuation.
bool isSeparator(const Token& t, std::string_view word) {
    return t.lower == word && trailEmptyOrComma(t);
}

bool isBareSlash(const Token& t) {
    return t.lower == "slash" && t.parts.trail.empty();
}

// An opening bracket or quote starts something new, so such a word cannot continue a path.
// Trailing punctuation is allowed because callers treat it as the end of the path.
bool isSegment(const Token& t) {
    return t.parts.lead.empty() && isValidPathSeg(t.parts.core);
}

// One output piece and the token index where the walk continues.
struct Piece {
    std::string text;
    size_t next = 0;
};

// Appends "/segment" for each following "slash" + segment pair; a segment with
// trailing punctuation ends the path and its punctuation is returned.
struct TrailingSlashes {
    size_t next = 0;
    size_t pairs = 0;
    std::string_view trail;
};

// With "src" in the output, "slash app slash main.cpp." extends it to "src/app/main.cpp", counts
// two pairs and returns "." as the trail. The caller has to append that trail itself. The output
// is changed even if the caller then rejects the match, so it must be a scratch string.
TrailingSlashes consumeTrailingSlashes(const Tokens& tokens, size_t j, std::string& out) {
    TrailingSlashes result{j, 0, {}};
    // Both halves of a pair must be present: a final "slash" with no valid segment after it stays
    // unread and remains a word.
    while (result.next + 1 < tokens.size() && isSeparator(tokens[result.next], "slash") &&
           isSegment(tokens[result.next + 1])) {
        const Token& segment = tokens[result.next + 1];
        out += '/';
        out.append(segment.parts.core);
        result.next += 2;
        ++result.pairs;
        if (!segment.parts.trail.empty()) {
            result.trail = segment.parts.trail;
            break;
        }
    }
    return result;
}

// Accepts the scheme with a spoken colon and two slashes, or with two slashes alone, where the
// colon may already be attached to the scheme. A host and further segments are then joined on
// while separators and valid segments alternate.
std::optional<Piece> matchURLPrefix(const Tokens& tokens, size_t i) {
    const Token& scheme = tokens[i];
    const size_t n = tokens.size();
    if (!scheme.parts.trail.empty() && scheme.parts.trail != ":") return std::nullopt;
    // The shortest form takes the scheme and two more tokens, so the next two can be read below
    // without further bounds checks.
    if (!urlSchemes().contains(scheme.lower) || i + 2 >= n) return std::nullopt;

    std::string prefix;
    size_t next = 0;
    if (scheme.parts.trail.empty() && isSeparator(tokens[i + 1], "colon") && isSeparator(tokens[i + 2], "slash") &&
        i + 3 < n && isBareSlash(tokens[i + 3])) {
        // A third slash after "file" means an empty host followed by an absolute path, so all
        // three are consumed here.
        if (scheme.lower == "file" && i + 4 < n && isBareSlash(tokens[i + 4])) {
            prefix = "file:///";
            next = i + 5;
        } else {
            prefix = scheme.lower + "://";
            next = i + 4;
        }
    } else if (isSeparator(tokens[i + 1], "slash") && isBareSlash(tokens[i + 2])) {
        prefix = scheme.lower + "://";
        next = i + 3;
    } else {
        return std::nullopt;
    }

    // The scheme is written in lower case even if it was capitalised at the start of a sentence;
    // an opening bracket or quote before it is kept.
    Piece piece{std::string(scheme.parts.lead) + prefix, next};
    // With no usable host the prefix alone is the result, and the next token is left for the main
    // walk.
    if (piece.next >= n || !isSegment(tokens[piece.next])) return piece;
    piece.text.append(tokens[piece.next].parts.core);
    std::string_view trail = tokens[piece.next].parts.trail;
    ++piece.next;
    // Trailing punctuation on a segment closes the address, so the loop goes on only while the
    // trail is empty. "localhost colon 8080 slash docs." adds "localhost:8080/docs" and stops at
    // the period.
    while (trail.empty() && piece.next + 1 < n) {
        const Token& separator = tokens[piece.next];
        const Token& segment = tokens[piece.next + 1];
        char c = separatorChar(separator.lower);
        // The separator is consumed only together with a valid segment. In "dot and" the second
        // word is a function word, so "dot" stays in the prose.
        if (c == 0 || !trailEmptyOrComma(separator) || !isSegment(segment)) break;
        piece.text += c;
        piece.text.append(segment.parts.core);
        trail = segment.parts.trail;
        piece.next += 2;
    }
    piece.text.append(trail);
    return piece;
}

// "tilde slash notes" gives "~/notes", "dot slash build" gives "./build" and "dot dot slash src"
// gives "../src". One segment is enough here, unlike in trySlashChain, where a word before a
// single "slash" is not.
std::optional<Piece> tryPrefixedPath(const Tokens& tokens, size_t i) {
    const Token& head = tokens[i];
    const size_t n = tokens.size();
    if (!trailEmptyOrComma(head) || (head.lower != "tilde" && head.lower != "dot")) return std::nullopt;

    std::string_view prefix;
    size_t segmentIndex = 0;
    if (i + 2 < n && isSeparator(tokens[i + 1], "slash")) {
        prefix = head.lower == "tilde" ? "~/" : "./";
        segmentIndex = i + 2;
    } else if (head.lower == "dot" && i + 3 < n && tokens[i + 1].lower == "dot" && trailEmptyOrComma(tokens[i + 1]) &&
               isSeparator(tokens[i + 2], "slash")) {
        prefix = "../";
        segmentIndex = i + 3;
    } else {
        return std::nullopt;
    }
    const Token& segment = tokens[segmentIndex];
    if (!isSegment(segment)) return std::nullopt;

    Piece piece{std::string(head.parts.lead) + std::string(prefix) + std::string(segment.parts.core), segmentIndex + 1};
    // Punctuation after the first segment ends the path before any following "slash" is
    // considered.
    if (!segment.parts.trail.empty()) {
        piece.text.append(segment.parts.trail);
        return piece;
    }
    TrailingSlashes rest = consumeTrailingSlashes(tokens, piece.next, piece.text);
    piece.text.append(rest.trail);
    piece.next = rest.next;
    return piece;
}

// Handles two shapes: a leading "slash" begins an absolute path, any other valid segment begins a
// relative one. The piece is built before the final test and simply dropped on rejection, which
// leaves the tokens unread.
std::optional<Piece> trySlashChain(const Tokens& tokens, size_t i) {
    const Token& head = tokens[i];
    const size_t n = tokens.size();
    if (!trailEmptyOrComma(head)) return std::nullopt;

    if (head.lower == "slash") {
        // The preceding word decides between prose and path, so "the slash tmp" keeps its words
        // while "slash tmp" can become "/tmp".
        if (i > 0 && slashProseBefore().contains(tokens[i - 1].lower)) return std::nullopt;
        if (i + 1 >= n || !isSegment(tokens[i + 1])) return std::nullopt;
        const Token& first = tokens[i + 1];
        Piece piece{std::string(head.parts.lead) + "/" + std::string(first.parts.core), i + 2};
        size_t segments = 1;
        std::string_view trail = first.parts.trail;
        if (trail.empty()) {
            TrailingSlashes rest = consumeTrailingSlashes(tokens, piece.next, piece.text);
            segments += rest.pairs;
            trail = rest.trail;
            piece.next = rest.next;
        }
        // A lone "slash word" is a path only for the well-known top-level folders.
        if (segments == 1 && !topLevelFolders().contains(first.lower)) return std::nullopt;
        // Reached by "slash tmp" through the folder list and by "slash banana slash split" through
        // its two segments; "slash banana" alone was turned away above. The folder test ignores
        // case, but the path keeps the case of the dictated word.
        piece.text.append(trail);
        return piece;
    }

    if (!isValidPathSeg(head.parts.core)) return std::nullopt;
    // "Open slash Users slash guest" is a verb before an absolute path, while "build
    // slash bin slash app" is one relative path that passes through a folder named
    // like a top-level one.
    if (pathIntroducers().contains(head.lower) && i + 2 < n && isSeparator(tokens[i + 1], "slash") &&
        isSegment(tokens[i + 2]) && topLevelFolders().contains(tokens[i + 2].lower)) {
        // Rejecting here sends only the introducer through unchanged. The walk then reaches
        // "slash" as the head, and the absolute branch above turns the rest into a path.
        return std::nullopt;
    }
    Piece piece{std::string(head.parts.lead) + std::string(head.parts.core), i + 1};
    TrailingSlashes rest = consumeTrailingSlashes(tokens, piece.next, piece.text);
    // Two words around one "slash" are too often prose ("and slash or").
    if (rest.pairs < 2) return std::nullopt;
    // "src slash app slash main" has two pairs and becomes "src/app/main", while "src slash app"
    // stays as spoken.
    piece.text.append(rest.trail);
    piece.next = rest.next;
    return piece;
}

struct Directive {
    int kind = 0;  // 1: line, 2: paragraph
    size_t end = 0;
};

// Recognises the command at token j and reports the index just past it, or nothing when the word
// before or after shows it is being talked about. Only the shape is decided here;
// formatSpokenNewlines edits the text.
std::optional<Directive> matchNewlineDirective(const Tokens& tokens, size_t j) {
    const Token& t = tokens[j];
    if (!t.parts.lead.empty()) return std::nullopt;
    // Recognisers may punctuate a command, and such a mark is swallowed with it. A mark outside
    // this set, as in "newline?", leaves the word as text.
    if (!t.parts.trail.empty() && std::string_view(".,;:").find(t.parts.trail.front()) == std::string_view::npos) {
        return std::nullopt;
    }
    if (j > 0 && lineBreakProseBefore().contains(tokens[j - 1].lower)) return std::nullopt;

    Directive directive;
    if (t.lower == "newline") {
        directive = {1, j + 1};
    } else if (t.lower == "newparagraph") {
        directive = {2, j + 1};
    } else if (t.lower == "new" && t.parts.trail.empty() && j + 1 < tokens.size() && tokens[j + 1].parts.lead.empty() &&
               (tokens[j + 1].lower == "line" || tokens[j + 1].lower == "paragraph")) {
        // The two-word form consumes two tokens and needs them directly joined: "new, line" is not
        // a command.
        directive = {tokens[j + 1].lower == "line" ? 1 : 2, j + 2};
    } else {
        return std::nullopt;
    }
    // The check looks past the complete command, so "new line character" stays text. A command at
    // the end of the line has no following word to test.
    if (directive.end < tokens.size() && lineBreakProseAfter().contains(tokens[directive.end].lower)) {
        return std::nullopt;
    }
    return directive;
}

// Stops at two because no command needs more, which also keeps the subtraction in
// formatSpokenNewlines from going below zero.
size_t trailingLineFeeds(std::string_view text) {
    size_t count = 0;
    while (count < 2 && count < text.size() && text[text.size() - 1 - count] == '\n') ++count;
    return count;
}

// Empty lines are kept and there is at least one result, so joining the lines with line feeds
// restores the original breaks. A final line feed yields an empty last line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t lf; (lf = text.find('\n', start)) != std::string_view::npos; start = lf + 1) {
        lines.push_back(text.substr(start, lf - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

// The three parts together give back the token. Quotes belong to both sets, so the lead is taken
// first: a token made only of opening marks is all lead, with an empty core and trail. A token
// such as "..." is all trail.
TokenParts splitTokenPunct(std::string_view token) {
    size_t leadEnd = token.find_first_not_of("([{\"'");
    if (leadEnd == std::string_view::npos) leadEnd = token.size();
    std::string_view rest = token.substr(leadEnd);
    std::string_view core = trimRightChars(rest, ".,!?;:)]}\"'");
    return {token.substr(0, leadEnd), core, rest.substr(core.size())};
}

// Only ASCII names qualify, so an accented word stays prose. The function-word test ignores case,
// so "The" is refused as well. The expression is compiled once and then shared, which RE2 allows
// for concurrent matching.
bool isValidPathSeg(std::string_view core) {
    static const RE2 segment("^[A-Za-z0-9._~+-]+$");
    return !core.empty() && RE2::FullMatch(core, segment) && !functionWords().contains(toLowerString(core));
}

// Skips opening marks, so a quoted "hello" gets its capital behind the quote. A digit before any
// letter stops the search, which leaves "3d" as it is.
std::string uppercaseFirstLetter(std::string_view token) {
    for (size_t pos = 0; pos < token.size();) {
        size_t start = pos;
        char32_t cp = base::DecodeRune(token, pos);
        if (isDigit(cp)) break;
        if (isLetter(cp)) {
            std::string out(token.substr(0, start));
            // The capital may take a different number of bytes, so the token is rebuilt around it
            // instead of being overwritten in place.
            base::AppendRune(out, toUpper(cp));
            out.append(token.substr(pos));
            return out;
        }
    }
    return std::string(token);
}

// Walks the tokens from left to right, and each step consumes at least one. The order of the
// matchers matters: trySlashChain would read "dot slash build slash app" as "dot/build/app", so
// tryPrefixedPath has to see it first and give "./build/app".
std::string formatSpokenSlashesAndURLs(std::string_view line) {
    Tokens tokens = tokenize(line);
    std::string out;
    for (size_t i = 0; i < tokens.size();) {
        if (!out.empty()) out += ' ';
        std::optional<Piece> piece = matchURLPrefix(tokens, i);
        if (!piece) piece = tryPrefixedPath(tokens, i);
        if (!piece) piece = trySlashChain(tokens, i);
        if (piece) {
            out += piece->text;
            i = piece->next;
        } else {
            out.append(tokens[i].text);
            ++i;
        }
    }
    return out;
}

// "Hello, new line world" becomes "Hello", a line feed and "world"; "Done. New paragraph next
// item" becomes "Done.", two line feeds and "Next item". Existing line breaks are kept, and a
// command is matched within one line only.
std::string formatSpokenNewlines(std::string_view text) {
    std::string out;
    std::vector<std::string_view> lines = splitLines(text);
    for (size_t lineIndex = 0; lineIndex < lines.size(); ++lineIndex) {
        if (lineIndex > 0) out += '\n';
        Tokens tokens = tokenize(lines[lineIndex]);
        // Both flags start afresh on each input line, so a command at the end of one line does not
        // capitalise the next.
        bool capitalizeNext = false;
        bool afterDirective = false;
        for (size_t j = 0; j < tokens.size();) {
            if (std::optional<Directive> directive = matchNewlineDirective(tokens, j)) {
                if (!afterDirective) {
                    // Blanks go before the punctuation, since a comma followed by a blank would
                    // not be at the end yet. Periods, question marks and exclamation marks stay,
                    // because they end a sentence.
                    out.resize(trimRightChars(out, " \t").size());
                    out.resize(trimRightChars(out, ",;:").size());
                }
                // Read after the trimming and before the line feeds are added, as both change the
                // last character.
                bool sentenceEnded = !out.empty() && (out.back() == '.' || out.back() == '!' || out.back() == '?');
                bool wasEmpty = out.empty();
                size_t feeds = trailingLineFeeds(out);
                // A line command adds one feed unless two are already there, and a paragraph
                // command fills up to two. "new line new paragraph" after a word therefore gives 1
                // + 1 = 2 feeds, and three line commands in a row also end at two.
                size_t add = directive->kind == 1 ? (feeds < 2 ? 1 : 0) : 2 - feeds;
                out.append(add, '\n');
                // The flag is only ever raised here and lasts until a word is written, so a later
                // line command does not cancel the capital a paragraph asked for.
                if (directive->kind == 2 || sentenceEnded || wasEmpty) capitalizeNext = true;
                afterDirective = true;
                j = directive->end;
                continue;
            }
            // No blank follows a line feed, whether it came from a command or from the input.
            if (!out.empty() && out.back() != '\n') out += ' ';
            out += capitalizeNext ? uppercaseFirstLetter(tokens[j].text) : std::string(tokens[j].text);
            capitalizeNext = false;
            afterDirective = false;
            ++j;
        }
    }
    return std::string(trimSpaceView(out));
}

// Paths and addresses are handled one line at a time so that none runs across an existing break.
// The line-break pass then takes the joined text, because it looks back at earlier output to count
// feeds.
std::string applySpokenFormatting(std::string_view text) {
    std::string formatted;
    std::vector<std::string_view> lines = splitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) formatted += '\n';
        formatted += formatSpokenSlashesAndURLs(lines[i]);
    }
    return formatSpokenNewlines(formatted);
}

}  // namespace orvane::postprocess
