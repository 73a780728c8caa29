#pragma once
// An incremental linear constraint solver in the Cassowary style: equalities and inequalities
// with required or weighted (strong, medium, weak, or any positive weight) strengths, added and
// removed one at a time, and edit variables whose suggested values are re-solved with the dual
// simplex. The layout engine (LayoutEngine.h) turns view constraints into its rows.
//
// A required constraint that cannot hold together with the required constraints already present
// is refused: addConstraint returns nullopt, names the constraints it conflicts with, and the
// solver stays as it was before the call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace appkit {

namespace Strength {
// A required constraint must hold; every other strength is a weight in the error the solver minimises.
inline constexpr double Required = 1001001000.0;
inline constexpr double Strong = 1e6, Medium = 1e3, Weak = 1;
// The weight of a layout priority below Required: 10^(6p/1000), so 999 is about Strong, 500
// Medium, 1 Weak, and every 50 points of priority double the weight. 1000 and above: Required.
double fromPriority(float priority);
}  // namespace Strength

enum class SolverRelation { LessOrEqual, Equal, GreaterOrEqual };

class ConstraintSolver {
public:
    using Variable = int;
    using ConstraintId = int;

    struct Term {
        Variable variable;
        double coefficient;
    };
    // sum(coefficient * variable) + constant; a constraint reads "expression <relation> 0".
    struct Expression {
        std::vector<Term> terms;
        double constant = 0;
        Expression &add(Variable v, double coefficient) {
            terms.push_back({v, coefficient});
            return *this;
        }
        Expression &plus(double c) {
            constant += c;
            return *this;
        }
    };

    ConstraintSolver();
    ~ConstraintSolver();
    ConstraintSolver(const ConstraintSolver &) = delete;
    ConstraintSolver &operator=(const ConstraintSolver &) = delete;

    // A new unconstrained variable (value 0 until constrained).
    Variable newVariable(std::string name = {});
    const std::string &variableName(Variable v) const;
    // The solved value of v (current after every add, remove or suggest).
    double value(Variable v) const;

    // Adds "expression relation 0" at strength. Returns its id, or nullopt when it is required
    // and conflicts with the required constraints present; conflicts then receives the ids of
    // those it conflicts with (as far as the tableau tells).
    std::optional<ConstraintId> addConstraint(const Expression &expression, SolverRelation relation, double strength,
                                              std::vector<ConstraintId> *conflicts = nullptr);
    // Removes a constraint added before; unknown ids are ignored.
    void removeConstraint(ConstraintId id);
    bool hasConstraint(ConstraintId id) const;
    // Makes v an edit variable at strength (clamped below Required), initially suggested at its value.
    void addEditVariable(Variable v, double strength);
    void removeEditVariable(Variable v);
    bool hasEditVariable(Variable v) const;
    // Re-solves with v as close to value as the other constraints allow.
    void suggestValue(Variable v, double value);
    // Between beginUpdate and endUpdate, adds and removes leave the objective unoptimised (the
    // tableau stays feasible and refusals are still found); endUpdate optimises once. Many
    // changes at once cost far less this way. Values read inside are not final, and
    // suggestValue must wait for endUpdate.
    void beginUpdate() { deferOptimize_ = true; }
    void endUpdate();
    // How many constraints are present (edit constraints included).
    size_t constraintCount() const { return liveConstraints_; }

private:
    enum class SymbolType : uint8_t { Invalid, External, Slack, Error, Dummy };
    using Symbol = int;
    static constexpr Symbol kNone = -1;

    struct Row {
        std::vector<std::pair<Symbol, double>> cells;  // sorted by symbol
        double constant = 0;
        double coefficientFor(Symbol s) const;
    };
    struct Tag {
        Symbol marker = kNone, other = kNone;
    };
    struct ConstraintRecord {
        Expression expression;
        SolverRelation relation = SolverRelation::Equal;
        double strength = 0;
        Tag tag;
        bool live = false;
    };
    struct EditRecord {
        Variable variable = -1;
        ConstraintId constraint = -1;
        double constant = 0;
    };

    Symbol newSymbol(SymbolType type, int owner);
    bool isBasic(Symbol s) const { return size_t(s) < rows_.size() && rows_[size_t(s)] != nullptr; }
    Row &rowOf(Symbol s) { return *rows_[size_t(s)]; }

    // Row arithmetic; for rows in the tableau (basic != kNone) the column index follows.
    void insertSymbol(Row &row, Symbol basic, Symbol s, double coefficient);
    void insertRow(Row &row, Symbol basic, const Row &other, double coefficient);
    void removeSymbol(Row &row, Symbol basic, Symbol s);
    static void solveFor(Row &row, Symbol s);
    static void solveFor(Row &row, Symbol lhs, Symbol rhs);
    void setBasic(Symbol s, std::unique_ptr<Row> row);
    // Records that basic's row holds s; the column index is cleaned lazily by column().
    void noteInColumn(Symbol s, Symbol basic);
    // The basic symbols whose rows hold s (cleaned of stale entries).
    const std::vector<Symbol> &column(Symbol s);
    std::unique_ptr<Row> takeBasic(Symbol s);

    // False when refused; dirty tells that the tableau was pivoted on the way and needs a rebuild.
    bool addRecord(ConstraintId id, std::vector<ConstraintId> *conflicts, bool *dirty);
    Row createRow(ConstraintRecord &record, ConstraintId id);
    Symbol chooseSubject(const Row &row, const Tag &tag) const;
    bool allDummies(const Row &row) const;
    bool addWithArtificialVariable(const Row &row, ConstraintId id, std::vector<ConstraintId> *conflicts);
    void substitute(Symbol s, const Row &row);
    void optimize(Row &objective);
    void dualOptimize();
    Symbol enteringSymbol(const Row &objective) const;
    Symbol dualEnteringSymbol(const Row &row) const;
    Symbol leavingRow(Symbol entering);
    Symbol markerLeavingRow(Symbol marker);
    Symbol anyPivotableSymbol(const Row &row) const;
    void removeMarkerEffects(Symbol marker, double strength);
    void collectOwners(const Row &row, ConstraintId self, std::vector<ConstraintId> *out) const;
    // Rebuilds the tableau from the live constraints (after a refused one left it pivoted).
    void rebuild();
    void clearTableau();

    std::vector<SymbolType> symbolTypes_;
    std::vector<int> symbolOwners_;  // the constraint a marker or error symbol belongs to, or -1
    std::vector<std::unique_ptr<Row>> rows_;  // by basic symbol
    std::vector<std::vector<Symbol>> columns_;  // symbol -> the basic symbols whose rows may hold it
    std::vector<uint32_t> columnSizes_;         // the size of each column when last cleaned
    std::vector<Symbol> infeasible_;
    Row objective_;
    std::unique_ptr<Row> artificial_;

    std::vector<Symbol> variableSymbols_;
    std::vector<std::string> variableNames_;
    std::vector<ConstraintRecord> constraints_;
    std::vector<int> edits_;  // variable -> index in editRecords_, or -1
    std::vector<EditRecord> editRecords_;
    size_t liveConstraints_ = 0;
    bool deferOptimize_ = false;
};

}  // namespace appkit
