/*
 * Keeps a simplex tableau in which each basic symbol is written as a constant plus multiples of
 * nonbasic symbols, which stand at zero, so a variable's value is its row's constant. Adding a
 * constraint turns its expression into a row, picks a symbol to solve for, substitutes it
 * elsewhere and then lowers the weighted error in objective_. Removal pivots the constraint's
 * marker out; a suggested value shifts constants and repairs negative rows with dual pivots. The
 * per-symbol arrays change together. Constraint records outlive the tableau, so rebuild can
 * recreate it from them.
 */
#include "platform/appkit/ConstraintSolver.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/appkit/Object.h"

namespace appkit {

namespace {
// Magnitudes below this count as zero: cells that cancel to it are dropped, and a required row
// left with no more constant than this counts as satisfied.
constexpr double kEpsilon = 1e-8;
bool nearZero(double v) { return std::fabs(v) < kEpsilon; }
}  // namespace

// Negative priorities are raised to 0 and so weigh 1. Priority 250 gives 10^1.5, about 31.6.
double Strength::fromPriority(float priority) {
    if (priority >= 1000) return Required;
    double p = std::max(0.0, double(priority));
    return std::pow(10.0, 6.0 * p / 1000.0);
}

// The binary search relies on cells staying sorted by symbol. An absent symbol reads as 0.0, which
// callers use to mean "not in this row".
double ConstraintSolver::Row::coefficientFor(Symbol s) const {
    auto it = std::lower_bound(cells.begin(), cells.end(), s, [](const auto &c, Symbol k) { return c.first < k; });
    return it != cells.end() && it->first == s ? it->second : 0.0;
}

ConstraintSolver::ConstraintSolver() = default;
ConstraintSolver::~ConstraintSolver() = default;

// Each per-symbol array grows by one here, so a symbol number indexes them all. Numbers are not
// reused until clearTableau. Rows sit behind pointers, so a reference from rowOf survives the
// growth of rows_.
ConstraintSolver::Symbol ConstraintSolver::newSymbol(SymbolType type, int owner) {
    Symbol s = Symbol(symbolTypes_.size());
    symbolTypes_.push_back(type);
    symbolOwners_.push_back(owner);
    rows_.emplace_back();
    columns_.emplace_back();
    columnSizes_.push_back(0);
    return s;
}

// A Variable is a stable handle: rebuild gives it a new symbol in variableSymbols_, so a symbol
// must not be kept outside the tableau in its place.
ConstraintSolver::Variable ConstraintSolver::newVariable(std::string name) {
    Variable v = Variable(variableSymbols_.size());
    variableSymbols_.push_back(newSymbol(SymbolType::External, -1));
    variableNames_.push_back(std::move(name));
    edits_.push_back(-1);
    return v;
}

const std::string &ConstraintSolver::variableName(Variable v) const { return variableNames_.at(size_t(v)); }

double ConstraintSolver::value(Variable v) const {
    Symbol s = variableSymbols_.at(size_t(v));
    return isBasic(s) ? rows_[size_t(s)]->constant : 0.0;
}

// --- Row arithmetic

void ConstraintSolver::insertSymbol(Row &row, Symbol basic, Symbol s, double coefficient) {
    auto it = std::lower_bound(row.cells.begin(), row.cells.end(), s, [](const auto &c, Symbol k) { return c.first < k; });
    // A cell that cancels is erased rather than kept as a tiny number that a later pivot might
    // divide by. Its column entry stays behind until column() next cleans it.
    if (it != row.cells.end() && it->first == s) {
        it->second += coefficient;
        if (nearZero(it->second)) {
            row.cells.erase(it);
        }
        return;
    }
    if (nearZero(coefficient)) return;
    row.cells.insert(it, {s, coefficient});
    // Detached rows pass kNone and stay out of the index, which lists tableau rows. setBasic
    // enters their cells when they join.
    if (basic != kNone) noteInColumn(s, basic);
}

void ConstraintSolver::noteInColumn(Symbol s, Symbol basic) {
    auto &col = columns_[size_t(s)];
    col.push_back(basic);
    // Cleaning waits until stale entries could outweigh the live ones, which spreads its cost: a
    // column last cleaned to 10 entries is cleaned again on reaching 53.
    if (col.size() > 2 * size_t(columnSizes_[size_t(s)]) + 32) column(s);
}

const std::vector<ConstraintSolver::Symbol> &ConstraintSolver::column(Symbol s) {
    // Entries go stale when a row loses the symbol or stops being basic; drop those and repeats.
    auto &col = columns_[size_t(s)];
    std::sort(col.begin(), col.end());
    col.erase(std::unique(col.begin(), col.end()), col.end());
    std::erase_if(col, [&](Symbol b) { return !isBasic(b) || rows_[size_t(b)]->coefficientFor(s) == 0.0; });
    columnSizes_[size_t(s)] = uint32_t(col.size());
    return col;
}

// other must be a different row from row, because row's cells change while other's are being
// walked.
void ConstraintSolver::insertRow(Row &row, Symbol basic, const Row &other, double coefficient) {
    row.constant += other.constant * coefficient;
    for (auto &[s, c] : other.cells) insertSymbol(row, basic, s, c * coefficient);
}

void ConstraintSolver::removeSymbol(Row &row, Symbol basic, Symbol s) {
    auto it = std::lower_bound(row.cells.begin(), row.cells.end(), s, [](const auto &c, Symbol k) { return c.first < k; });
    if (it == row.cells.end() || it->first != s) return;
    row.cells.erase(it);
}

// Reads the row as 0 = constant + cells and solves it for s, which must be present. For example 0
// = -10 + 2x + t, solved for x, is scaled by -1/2 and becomes x = 5 - 0.5t.
void ConstraintSolver::solveFor(Row &row, Symbol s) {
    auto it = std::lower_bound(row.cells.begin(), row.cells.end(), s, [](const auto &c, Symbol k) { return c.first < k; });
    double coefficient = -1.0 / it->second;
    row.cells.erase(it);
    row.constant *= coefficient;
    for (auto &cell : row.cells) cell.second *= coefficient;
}

// Reads the row as lhs = constant + cells, moves lhs to the right with -1 and solves for rhs. For
// example a = 6 - 2b + c becomes b = 3 - 0.5a + 0.5c.
void ConstraintSolver::solveFor(Row &row, Symbol lhs, Symbol rhs) {
    // Detached rows only: the column index is not involved.
    auto it = std::lower_bound(row.cells.begin(), row.cells.end(), lhs, [](const auto &c, Symbol k) { return c.first < k; });
    if (it != row.cells.end() && it->first == lhs) {
        it->second -= 1.0;
        if (nearZero(it->second)) row.cells.erase(it);
    } else {
        row.cells.insert(it, {lhs, -1.0});
    }
    solveFor(row, rhs);
}

void ConstraintSolver::setBasic(Symbol s, std::unique_ptr<Row> row) {
    // The row must be stored before its cells are noted: noting can trigger a cleaning, which
    // would drop entries for a symbol that is not basic yet.
    rows_[size_t(s)] = std::move(row);
    for (auto &cell : rows_[size_t(s)]->cells) noteInColumn(cell.first, s);
}

// The moved-from pointer is null, which is what makes s nonbasic. Column entries naming s turn
// stale and are filtered out later.
std::unique_ptr<ConstraintSolver::Row> ConstraintSolver::takeBasic(Symbol s) { return std::move(rows_[size_t(s)]); }

// --- Constraints

std::optional<ConstraintSolver::ConstraintId> ConstraintSolver::addConstraint(const Expression &expression,
                                                                             SolverRelation relation, double strength,
                                                                             std::vector<ConstraintId> *conflicts) {
    // The id is the record's index. Records are never erased, so ids are not reused, and a refused
    // constraint uses one up as well.
    ConstraintId id = ConstraintId(constraints_.size());
    ConstraintRecord record;
    record.expression = expression;
    record.relation = relation;
    record.strength = strength >= Strength::Required ? Strength::Required : std::max(strength, 0.0);
    constraints_.push_back(std::move(record));
    bool dirty = false;
    if (!addRecord(id, conflicts, &dirty)) {
        // A refusal without pivots has left the rows alone. After pivots the tableau is recreated
        // from the live records, and this one was never marked live.
        if (dirty) rebuild();
        return std::nullopt;
    }
    return id;
}

bool ConstraintSolver::addRecord(ConstraintId id, std::vector<ConstraintId> *conflicts, bool *dirty) {
    ConstraintRecord &record = constraints_[size_t(id)];
    Row row = createRow(record, id);
    Symbol subject = chooseSubject(row, record.tag);
    // With only dummies left, the required equalities already fix the expression. After x = 10,
    // adding x = 20 leaves a constant of 10 and is refused; adding x = 10 again leaves 0 and is
    // kept as a redundant row under its own marker.
    if (subject == kNone && allDummies(row)) {
        if (!nearZero(row.constant)) {
            collectOwners(row, id, conflicts);
            return false;
        }
        subject = record.tag.marker;
    }
    if (subject == kNone) {
        if (!addWithArtificialVariable(row, id, conflicts)) {
            *dirty = true;
            return false;
        }
    } else {
        // Solve first, then substitute, then store: substitute needs a row that no longer holds
        // subject, and setBasic moves the row away.
        solveFor(row, subject);
        substitute(subject, row);
        setBasic(subject, std::make_unique<Row>(std::move(row)));
    }
    record.live = true;
    ++liveConstraints_;
    if (!deferOptimize_) optimize(objective_);
    return true;
}

ConstraintSolver::Row ConstraintSolver::createRow(ConstraintRecord &record, ConstraintId id) {
    Row row;
    row.constant = record.expression.constant;
    for (auto &term : record.expression.terms) {
        if (nearZero(term.coefficient)) continue;
        Symbol s = variableSymbols_.at(size_t(term.variable));
        // A basic variable is replaced by its row, so the new row mentions nonbasic symbols only,
        // as the tableau requires.
        if (isBasic(s))
            insertRow(row, kNone, rowOf(s), term.coefficient);
        else
            insertSymbol(row, kNone, s, term.coefficient);
    }
    Tag &tag = record.tag;
    tag = {};
    bool required = record.strength >= Strength::Required;
    if (record.relation == SolverRelation::Equal) {
        if (required) {
            tag.marker = newSymbol(SymbolType::Dummy, id);
            insertSymbol(row, kNone, tag.marker, 1.0);
        } else {
            // The row makes the expression equal marker - other, both nonnegative, so marker
            // measures the overshoot and other the shortfall. For v - 100 with v at 103, marker is
            // 3 and costs 3 times the strength.
            tag.marker = newSymbol(SymbolType::Error, id);
            tag.other = newSymbol(SymbolType::Error, id);
            insertSymbol(row, kNone, tag.marker, -1.0);
            insertSymbol(row, kNone, tag.other, 1.0);
            insertSymbol(objective_, kNone, tag.marker, record.strength);
            insertSymbol(objective_, kNone, tag.other, record.strength);
        }
    } else {
        // The slack takes up the distance to the bound: x - 10 + s = 0 keeps x at or below 10, and
        // the opposite sign gives the other direction. Below Required, an error symbol of opposite
        // sign lets the bound be passed at a cost.
        double coefficient = record.relation == SolverRelation::LessOrEqual ? 1.0 : -1.0;
        tag.marker = newSymbol(SymbolType::Slack, id);
        insertSymbol(row, kNone, tag.marker, coefficient);
        if (!required) {
            tag.other = newSymbol(SymbolType::Error, id);
            insertSymbol(row, kNone, tag.other, -coefficient);
            insertSymbol(objective_, kNone, tag.other, record.strength);
        }
    }
    // The row equals zero, so it may be negated freely. A nonnegative constant is what
    // chooseSubject and the artificial variable rely on to start from a feasible value.
    if (row.constant < 0) {
        row.constant = -row.constant;
        for (auto &cell : row.cells) cell.second = -cell.second;
    }
    return row;
}

ConstraintSolver::Symbol ConstraintSolver::chooseSubject(const Row &row, const Tag &tag) const {
    // Prefer a variable no other row mentions: making it basic needs no substitution, which
    // keeps rows short when views are added one after another.
    Symbol best = kNone;
    size_t bestUses = 0;
    for (auto &[s, c] : row.cells) {
        if (symbolTypes_[size_t(s)] != SymbolType::External) continue;
        size_t uses = columns_[size_t(s)].size();
        if (best == kNone || uses < bestUses) {
            best = s;
            bestUses = uses;
            if (uses == 0) break;
        }
    }
    if (best != kNone && bestUses == 0) return best;
    // A variable other rows mention would have to be substituted into all of them; the
    // constraint's own slack or error symbol, when it may enter, costs nothing.
    auto pivotable = [&](Symbol s) {
        // With a nonnegative constant, a negative coefficient solves to a nonnegative value: 0 =
        // 10 - 2s gives s = 5. A positive one would make the slack or error symbol start below
        // zero.
        return s != kNone && (symbolTypes_[size_t(s)] == SymbolType::Slack || symbolTypes_[size_t(s)] == SymbolType::Error) &&
               row.coefficientFor(s) < 0.0;
    };
    if (pivotable(tag.marker)) return tag.marker;
    if (pivotable(tag.other)) return tag.other;
    return best;
}

bool ConstraintSolver::allDummies(const Row &row) const {
    for (auto &[s, c] : row.cells)
        if (symbolTypes_[size_t(s)] != SymbolType::Dummy) return false;
    return true;
}

// Used when no symbol can be solved for directly. The row is made basic under a temporary symbol,
// whose value is then minimised; reaching zero means that the constraint can hold along with the
// others.
bool ConstraintSolver::addWithArtificialVariable(const Row &row, ConstraintId id, std::vector<ConstraintId> *conflicts) {
    Symbol art = newSymbol(SymbolType::Slack, -1);
    setBasic(art, std::make_unique<Row>(row));
    // This second copy serves as the objective. It has to be the artificial_ member, because
    // substitute updates it there on each pivot.
    artificial_ = std::make_unique<Row>(row);
    optimize(*artificial_);
    bool success = nearZero(artificial_->constant);
    // At the failed minimum, the markers left in the row belong to the constraints that hold it
    // above zero, so they are read before the row is discarded.
    if (!success) collectOwners(*artificial_, id, conflicts);
    artificial_.reset();
    if (!success) return false;  // the caller rebuilds the tableau
    // The temporary symbol may still be basic at zero. It is pivoted out here, then struck from
    // the remaining rows, which fixes it at zero for good.
    if (isBasic(art)) {
        auto r = takeBasic(art);
        if (r->cells.empty()) return true;
        Symbol entering = anyPivotableSymbol(*r);
        if (entering == kNone) return false;
        solveFor(*r, art, entering);
        substitute(entering, *r);
        setBasic(entering, std::move(r));
    }
    auto holders = column(art);
    for (Symbol b : holders) removeSymbol(rowOf(b), b, art);
    removeSymbol(objective_, kNone, art);
    return true;
}

// Clears out first, so old contents never mix with the result. Reports required owners only,
// without self, sorted and without repeats.
void ConstraintSolver::collectOwners(const Row &row, ConstraintId self, std::vector<ConstraintId> *out) const {
    if (!out) return;
    out->clear();
    for (auto &[s, c] : row.cells) {
        auto type = symbolTypes_[size_t(s)];
        int owner = symbolOwners_[size_t(s)];
        if (owner < 0 || owner == self || (type != SymbolType::Slack && type != SymbolType::Dummy)) continue;
        if (constraints_[size_t(owner)].strength < Strength::Required) continue;
        if (std::find(out->begin(), out->end(), owner) == out->end()) out->push_back(owner);
    }
    std::sort(out->begin(), out->end());
}

// row must be solved for s and no longer hold it. Both objectives are rewritten as well, so that
// optimize sees current costs whichever one it is working on.
void ConstraintSolver::substitute(Symbol s, const Row &row) {
    auto holders = column(s);
    for (Symbol b : holders) {
        Row &r = rowOf(b);
        double c = r.coefficientFor(s);
        removeSymbol(r, b, s);
        insertRow(r, b, row, c);
        // Slack, error and dummy symbols may not be negative, so such a row is queued for
        // dualOptimize. External variables may take either sign.
        if (symbolTypes_[size_t(b)] != SymbolType::External && r.constant < 0.0) infeasible_.push_back(b);
    }
    if (double c = objective_.coefficientFor(s); c != 0.0) {
        removeSymbol(objective_, kNone, s);
        insertRow(objective_, kNone, row, c);
    }
    if (artificial_)
        if (double c = artificial_->coefficientFor(s); c != 0.0) {
            removeSymbol(*artificial_, kNone, s);
            insertRow(*artificial_, kNone, row, c);
        }
}

// objective must be objective_ or *artificial_, since substitute updates just those two and the
// loop ends when no negative cost remains.
void ConstraintSolver::optimize(Row &objective) {
    for (;;) {
        Symbol entering = enteringSymbol(objective);
        if (entering == kNone) return;
        Symbol leaving = leavingRow(entering);
        if (leaving == kNone) {
            log("layout solver: objective is unbounded");
            return;
        }
        auto r = takeBasic(leaving);
        solveFor(*r, leaving, entering);
        substitute(entering, *r);
        setBasic(entering, std::move(r));
    }
}

void ConstraintSolver::dualOptimize() {
    while (!infeasible_.empty()) {
        Symbol leaving = infeasible_.back();
        infeasible_.pop_back();
        // Entries can be out of date: an earlier pivot may have taken the symbol out of the basis
        // or lifted its row back to zero.
        if (!isBasic(leaving)) continue;
        Row &row = rowOf(leaving);
        if (nearZero(row.constant) || row.constant >= 0.0) continue;
        Symbol entering = dualEnteringSymbol(row);
        if (entering == kNone) {
            log("layout solver: dual optimisation found no entering symbol");
            continue;
        }
        auto r = takeBasic(leaving);
        solveFor(*r, leaving, entering);
        substitute(entering, *r);
        setBasic(entering, std::move(r));
    }
}

// Raising a symbol with a negative cost lowers the objective. Taking the first in symbol order,
// with leavingRow breaking ties towards the lowest symbol, is Bland's rule, which prevents endless
// cycling. Dummies must stay at zero, so they never enter.
ConstraintSolver::Symbol ConstraintSolver::enteringSymbol(const Row &objective) const {
    for (auto &[s, c] : objective.cells)
        if (c < 0.0 && symbolTypes_[size_t(s)] != SymbolType::Dummy) return s;
    return kNone;
}

// Picks the smallest cost per unit of repair, which keeps the objective's costs nonnegative. For
// the row -6 + 2a + 3b with costs 4 and 9, the ratios are 2 and 3, so a enters.
ConstraintSolver::Symbol ConstraintSolver::dualEnteringSymbol(const Row &row) const {
    Symbol entering = kNone;
    double ratio = std::numeric_limits<double>::max();
    for (auto &[s, c] : row.cells) {
        if (c <= 0.0 || symbolTypes_[size_t(s)] == SymbolType::Dummy) continue;
        double r = objective_.coefficientFor(s) / c;
        if (r < ratio) {
            ratio = r;
            entering = s;
        }
    }
    return entering;
}

// Finds the row that reaches zero first as entering grows. With p = 10 - 2e and q = 3 - e, the
// limits are 5 and 3, so q leaves; choosing p would drive q to -2.
ConstraintSolver::Symbol ConstraintSolver::leavingRow(Symbol entering) {
    Symbol found = kNone;
    double ratio = std::numeric_limits<double>::max();
    for (Symbol b : column(entering)) {
        if (symbolTypes_[size_t(b)] == SymbolType::External) continue;
        const Row &r = *rows_[size_t(b)];
        double c = r.coefficientFor(entering);
        if (c >= 0.0) continue;
        double rr = -r.constant / c;
        if (rr < ratio || (rr == ratio && b < found)) {
            ratio = rr;
            found = b;
        }
    }
    return found;
}

// Chooses a row to solve for the marker of a constraint being removed. Restricted rows with a
// negative coefficient come first, by smallest ratio, then those with a positive one; a variable's
// row is given up only when no other holds the marker.
ConstraintSolver::Symbol ConstraintSolver::markerLeavingRow(Symbol marker) {
    double r1 = std::numeric_limits<double>::max(), r2 = r1;
    Symbol first = kNone, second = kNone, third = kNone;
    for (Symbol b : column(marker)) {
        const Row &r = *rows_[size_t(b)];
        double c = r.coefficientFor(marker);
        if (c == 0.0) continue;
        if (symbolTypes_[size_t(b)] == SymbolType::External) {
            if (third == kNone || b < third) third = b;
        } else if (c < 0.0) {
            double rr = -r.constant / c;
            if (rr < r1 || (rr == r1 && b < first)) {
                r1 = rr;
                first = b;
            }
        } else {
            double rr = r.constant / c;
            if (rr < r2 || (rr == r2 && b < second)) {
                r2 = rr;
                second = b;
            }
        }
    }
    if (first != kNone) return first;
    if (second != kNone) return second;
    return third;
}

ConstraintSolver::Symbol ConstraintSolver::anyPivotableSymbol(const Row &row) const {
    for (auto &[s, c] : row.cells) {
        auto type = symbolTypes_[size_t(s)];
        if (type == SymbolType::Slack || type == SymbolType::Error) return s;
    }
    return kNone;
}

// Takes the symbol's weight back out of the objective. A basic symbol appears there through its
// row, so the row is subtracted instead; this must precede the pivot that removes the marker.
void ConstraintSolver::removeMarkerEffects(Symbol marker, double strength) {
    if (isBasic(marker))
        insertRow(objective_, kNone, rowOf(marker), -strength);
    else
        insertSymbol(objective_, kNone, marker, -strength);
}

bool ConstraintSolver::hasConstraint(ConstraintId id) const {
    return id >= 0 && size_t(id) < constraints_.size() && constraints_[size_t(id)].live;
}

void ConstraintSolver::removeConstraint(ConstraintId id) {
    if (!hasConstraint(id)) return;
    ConstraintRecord &record = constraints_[size_t(id)];
    record.live = false;
    --liveConstraints_;
    Tag tag = record.tag;
    if (symbolTypes_[size_t(tag.marker)] == SymbolType::Error) removeMarkerEffects(tag.marker, record.strength);
    if (tag.other != kNone && symbolTypes_[size_t(tag.other)] == SymbolType::Error) removeMarkerEffects(tag.other, record.strength);
    if (isBasic(tag.marker)) {
        takeBasic(tag.marker);
    } else {
        // A nonbasic marker is first made basic in place of leaving. Its row is then simply not
        // stored, which drops the constraint.
        Symbol leaving = markerLeavingRow(tag.marker);
        if (leaving == kNone) {
            log("layout solver: no leaving row for a removed constraint; rebuilding");
            rebuild();
            return;
        }
        auto r = takeBasic(leaving);
        solveFor(*r, leaving, tag.marker);
        substitute(tag.marker, *r);
    }
    record.expression = {};  // the record is dead; its terms are not needed any more
    if (!deferOptimize_) optimize(objective_);
}

void ConstraintSolver::endUpdate() {
    deferOptimize_ = false;
    optimize(objective_);
}

// --- Edit variables

void ConstraintSolver::addEditVariable(Variable v, double strength) {
    if (hasEditVariable(v)) return;
    // Read before the constraint is added, because that starts as v = 0 and may pull v away from
    // its present value.
    double start = value(v);
    Expression e;
    e.add(v, 1.0);
    auto id = addConstraint(e, SolverRelation::Equal, std::min(strength, Strength::Strong * 100.0));
    if (!id) return;
    edits_[size_t(v)] = int(editRecords_.size());
    editRecords_.push_back({v, *id, 0.0});
    suggestValue(v, start);
}

bool ConstraintSolver::hasEditVariable(Variable v) const {
    return v >= 0 && size_t(v) < edits_.size() && edits_[size_t(v)] >= 0;
}

void ConstraintSolver::removeEditVariable(Variable v) {
    if (!hasEditVariable(v)) return;
    EditRecord &record = editRecords_[size_t(edits_[size_t(v)])];
    removeConstraint(record.constraint);
    // The record stays in place, marked unused, so the indices that edits_ holds for other
    // variables remain right.
    record.variable = -1;
    edits_[size_t(v)] = -1;
}

void ConstraintSolver::suggestValue(Variable v, double value) {
    if (!hasEditVariable(v)) return;
    EditRecord &record = editRecords_[size_t(edits_[size_t(v)])];
    double delta = value - record.constant;
    record.constant = value;
    const Tag &tag = constraints_[size_t(record.constraint)].tag;
    // Moving the target by delta only shifts constants. Going from 100 to 120, the overshoot in
    // marker falls by 20 or the shortfall in other grows by 20; if neither is basic, each row
    // holding marker moves by 20 times its coefficient.
    if (isBasic(tag.marker)) {
        Row &r = rowOf(tag.marker);
        r.constant -= delta;
        if (r.constant < 0.0) infeasible_.push_back(tag.marker);
    } else if (isBasic(tag.other)) {
        Row &r = rowOf(tag.other);
        r.constant += delta;
        if (r.constant < 0.0) infeasible_.push_back(tag.other);
    } else {
        for (Symbol b : column(tag.marker)) {
            Row &r = rowOf(b);
            double c = r.coefficientFor(tag.marker);
            r.constant += delta * c;
            if (c != 0.0 && r.constant < 0.0 && symbolTypes_[size_t(b)] != SymbolType::External) infeasible_.push_back(b);
        }
    }
    dualOptimize();
}

// --- Rebuild

void ConstraintSolver::clearTableau() {
    symbolTypes_.clear();
    symbolOwners_.clear();
    rows_.clear();
    columns_.clear();
    columnSizes_.clear();
    infeasible_.clear();
    objective_ = {};
    artificial_.reset();
    for (auto &s : variableSymbols_) s = newSymbol(SymbolType::External, -1);
}

// Optimising is put off until the rows are back, but has to run before the edit values are
// suggested, since the dual steps expect an optimal objective.
void ConstraintSolver::rebuild() {
    bool deferred = deferOptimize_;
    deferOptimize_ = true;
    clearTableau();
    liveConstraints_ = 0;
    for (size_t i = 0; i < constraints_.size(); ++i) {
        if (!constraints_[i].live) continue;
        constraints_[i].live = false;
        bool dirty = false;
        if (!addRecord(ConstraintId(i), nullptr, &dirty)) {
            log("layout solver: a constraint no longer holds after a rebuild and was dropped");
            if (dirty) {
                // The failed record is no longer live, so each restart has one constraint fewer
                // and the recursion ends. The flag is restored first because the inner call saves
                // it again.
                deferOptimize_ = deferred;
                rebuild();
                return;
            }
        }
    }
    optimize(objective_);
    deferOptimize_ = deferred;
    for (auto &edit : editRecords_) {
        if (edit.variable < 0) continue;
        double wanted = edit.constant;
        // The edit constraint was re-added as v = 0, so the recorded constant has to match for
        // suggestValue to apply the full wanted value as its delta.
        edit.constant = 0;
        suggestValue(edit.variable, wanted);
    }
}

}  // namespace appkit
