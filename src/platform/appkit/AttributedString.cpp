/*
 * Holds text together with a list of attribute runs, and keeps the two in step through every edit.
 * Runs are stored in text order and their ranges count bytes of the std::string, not user-visible
 * characters. Edits build new runs by splitting or shifting the old ones, then pass through
 * normalize, which drops empty runs and joins equal neighbours. Lookups and attachment listing
 * simply walk the resulting list.
 */
#include "platform/appkit/AttributedString.h"

#include <algorithm>

namespace appkit {

// Only fields set in o overwrite; an unset one leaves the current value alone. Merging therefore
// cannot clear an attribute, which takes setAttributes.
void TextAttributes::merge(const TextAttributes &o) {
    auto take = [](auto &mine, const auto &theirs) {
        if (theirs) mine = theirs;
    };
    take(font, o.font);
    take(foregroundColor, o.foregroundColor);
    take(backgroundColor, o.backgroundColor);
    take(underlineColor, o.underlineColor);
    take(strikethroughColor, o.strikethroughColor);
    take(paragraphStyle, o.paragraphStyle);
    take(superscript, o.superscript);
    take(underlineStyle, o.underlineStyle);
    take(strikethroughStyle, o.strikethroughStyle);
    take(baselineOffset, o.baselineOffset);
    take(kern, o.kern);
    take(link, o.link);
    take(toolTip, o.toolTip);
    take(attachment, o.attachment);
}

bool TextAttributes::empty() const { return *this == TextAttributes{}; }

AttributedString::AttributedString(std::string text, TextAttributes attributes) : text_(std::move(text)) {
    // Empty text gets no run, so its attributes are dropped and no zero-length run is stored.
    if (!text_.empty()) runs_.push_back({{0, text_.size()}, std::move(attributes)});
}

AttributedString AttributedString::withAttachment(std::shared_ptr<TextAttachment> attachment) {
    TextAttributes a;
    a.attachment = std::move(attachment);
    return AttributedString(kAttachmentCharacter, a);
}

void AttributedString::append(const AttributedString &other) {
    size_t base = text_.size();
    text_ += other.text_;
    for (auto run : other.runs_) {
        // The other string's runs count from its own start, so they move by the length this text
        // had before the append.
        run.range.location += base;
        runs_.push_back(run);
    }
    normalize();
}

void AttributedString::append(const std::string &text, const TextAttributes &attributes) {
    append(AttributedString(text, attributes));
}

void AttributedString::addAttributes(const TextAttributes &attributes, TextRange range) {
    rewriteRuns(range, [&](TextAttributes &runAttributes) { runAttributes.merge(attributes); });
}

void AttributedString::setAttributes(const TextAttributes &attributes, TextRange range) {
    rewriteRuns(range, [&](TextAttributes &runAttributes) { runAttributes = attributes; });
}

void AttributedString::rewriteRuns(TextRange range, const std::function<void(TextAttributes &)> &change) {
    // The test before subtracting keeps the unsigned difference from wrapping when the location
    // lies past the end; such a range becomes empty and nothing changes.
    range.length = std::min(range.length, text_.size() > range.location ? text_.size() - range.location : 0);
    if (range.length == 0) return;
    std::vector<Run> out;
    for (const auto &run : runs_) {
        size_t a = run.range.location, b = run.range.end();
        size_t lo = std::max(a, range.location), hi = std::min(b, range.end());
        if (lo >= hi) {
            out.push_back(run);
            continue;
        }
        // A partly covered run splits in up to three: with a run of 0 to 10 and a range of 3 to 7,
        // 0 to 3 and 7 to 10 keep their attributes and only 3 to 7 is changed.
        if (a < lo) out.push_back({{a, lo - a}, run.attributes});
        Run mid{{lo, hi - lo}, run.attributes};
        change(mid.attributes);
        out.push_back(mid);
        if (hi < b) out.push_back({{hi, b - hi}, run.attributes});
    }
    runs_ = std::move(out);
    normalize();
}

void AttributedString::replaceCharacters(TextRange range, const std::string &text) {
    if (range.location > text_.size()) range.location = text_.size();
    range.length = std::min(range.length, text_.size() - range.location);
    // New text takes the attributes of the first replaced character, or of the last character when
    // inserting at the end; empty text gives plain attributes.
    TextAttributes attrs = text_.empty() ? TextAttributes{} : attributesAt(std::min(range.location, text_.size() - 1));
    AttributedString head, tail;
    head.text_ = text_.substr(0, range.location);
    tail.text_ = text_.substr(range.end());
    for (const auto &run : runs_) {
        if (run.range.location < range.location)
            head.runs_.push_back({{run.range.location, std::min(run.range.end(), range.location) - run.range.location},
                                  run.attributes});
        if (run.range.end() > range.end()) {
            size_t start = std::max(run.range.location, range.end());
            // Tail runs are rebased to start at zero, since append shifts them again. Replacing 2
            // to 5 of "abcdef" with "XY" leaves "f" at 0 in the tail, which lands at 4 in "abXYf".
            tail.runs_.push_back({{start - range.end(), run.range.end() - start}, run.attributes});
        }
    }
    head.append(AttributedString(text, attrs));
    head.append(tail);
    *this = head;
}

TextAttributes AttributedString::attributesAt(size_t index, TextRange *effective) const {
    for (const auto &run : runs_)
        if (index >= run.range.location && index < run.range.end()) {
            if (effective) *effective = run.range;
            return run.attributes;
        }
    // No run covers an index at or past the end, so the caller gets default attributes and an
    // empty range there.
    if (effective) *effective = {index, 0};
    return {};
}

std::vector<AttributedString::Run> AttributedString::runs() const { return runs_; }

std::vector<std::shared_ptr<TextAttachment>> AttributedString::attachments() const {
    std::vector<std::shared_ptr<TextAttachment>> out;
    for (const auto &run : runs_)
        if (run.attributes.attachment) out.push_back(run.attributes.attachment);
    return out;
}

void AttributedString::normalize() {
    std::vector<Run> out;
    for (const auto &run : runs_) {
        if (run.range.length == 0) continue;
        // Attachments stay one run each, so attachments() sees every one.
        if (!out.empty() && out.back().attributes == run.attributes && !run.attributes.attachment &&
            out.back().range.end() == run.range.location)
            out.back().range.length += run.range.length;
        else
            out.push_back(run);
    }
    runs_ = std::move(out);
}

}  // namespace appkit
