// Filter expressions of the in-memory dataset: a small recursive-descent parser and evaluator for
// comparisons between fields and literals joined by AND, OR, NOT and parentheses.

#include "data/dataset_storage.h"

#include <QLocale>

namespace data {

// Turns the text of a filter into a tree of nodes and tests rows against it, in three steps that
// must run in order. Parsing checks only the grammar and keeps field names as written, so it needs
// no field definitions. Binding then writes column numbers and converted literals into the same
// tree, and evaluation reads those for one physical row at a time. Since a column is -1 until
// bound, a tree must be bound without error before it is evaluated, and bound again when the
// definitions change. Malformed text and unknown fields both surface as EDatabaseError.
struct ClientDataSet::FilterNode {
    enum Kind { And, Or, Not, Compare, IsNull, IsNotNull };
    enum Op { Eq, Ne, Lt, Le, Gt, Ge };
    struct Operand {
        bool isField = false;
        QString name;          // field name as written
        int col = -1;          // bound column
        rtl::Variant literal;  // as written (number or text); converted copy below
        rtl::Variant bound;    // literal converted to the kind of the field it is compared with
    };
    Kind kind = Compare;
    Op op = Eq;
    // And and Or use both children, Not only `left`. Compare uses both operands below, the null
    // tests only `a`.
    std::shared_ptr<FilterNode> left, right;
    Operand a, b;
};

namespace {

using Node = ClientDataSet::FilterNode;

[[noreturn]] void filterError(const QString& reason)
{
    throw rtl::EDatabaseError(QStringLiteral("Invalid filter expression: %1").arg(reason));
}

struct Token {
    enum Type { End, Ident, Number, Text, Op, LParen, RParen } type = End;
    QString text;
    int pos = 0;
};

class Parser {
public:
    // Reads the first token at once, because every parse method expects the token it must look at
    // to be in m_tok already. A bad first character therefore throws from here.
    explicit Parser(const QString& s) : m_s(s) { advance(); }

    std::shared_ptr<Node> parse()
    {
        auto n = parseOr();
        // A complete condition may still be followed by text that belongs to nothing: `A = 1 B =
        // 2` stops after the 1 and is refused at position 7. Token positions count from 0,
        // messages from 1.
        if (m_tok.type != Token::End)
            filterError(QStringLiteral("unexpected '%1' at position %2").arg(m_tok.text).arg(m_tok.pos + 1));
        return n;
    }

private:
    bool isKeyword(const char* kw) const
    {
        return m_tok.type == Token::Ident && m_tok.text.compare(QLatin1String(kw), Qt::CaseInsensitive) == 0;
    }

    // OR binds loosest because its sides are whole AND chains: `A = 1 or B = 2 and C = 3` becomes
    // Or(A = 1, And(B = 2, C = 3)). Chains are built in a loop and lean left, so a long one does
    // not add to the nesting depth.
    std::shared_ptr<Node> parseOr()
    {
        auto left = parseAnd();
        while (isKeyword("or")) {
            advance();
            auto n = std::make_shared<Node>();
            n->kind = Node::Or;
            n->left = left;
            n->right = parseAnd();
            left = n;
        }
        return left;
    }

    std::shared_ptr<Node> parseAnd()
    {
        auto left = parseNot();
        while (isKeyword("and")) {
            advance();
            auto n = std::make_shared<Node>();
            n->kind = Node::And;
            n->left = left;
            n->right = parseNot();
            left = n;
        }
        return left;
    }

    // Nesting deeper than this is refused rather than risking the stack.
    static constexpr int kMaxDepth = 200;
    // Counts the parseNot calls that are open at the same moment. Each NOT and each parenthesis
    // passes through parseNot again, so guarding that one method bounds the whole recursion: `((A
    // = 1))` reaches depth 3. The destructor gives the level back, so conditions standing side by
    // side do not add up.
    struct Depth {
        int& d;
        explicit Depth(int& depth) : d(depth)
        {
            if (++d > kMaxDepth)
                filterError(QStringLiteral("nested too deeply"));
        }
        ~Depth() { --d; }
    };

    std::shared_ptr<Node> parseNot()
    {
        const Depth guard(m_depth);
        if (isKeyword("not")) {
            advance();
            auto n = std::make_shared<Node>();
            n->kind = Node::Not;
            // Recursing here rather than into parseOr makes NOT bind tighter than AND: `not A = 1
            // and B = 2` negates only the first comparison. It also lets NOT be repeated.
            n->left = parseNot();
            return n;
        }
        return parsePrimary();
    }

    std::shared_ptr<Node> parsePrimary()
    {
        // Parentheses enclose conditions, not single operands: `(A) = 1` fails at position 3,
        // where a comparison is expected before the closing parenthesis.
        if (m_tok.type == Token::LParen) {
            advance();
            auto n = parseOr();
            if (m_tok.type != Token::RParen)
                filterError(QStringLiteral("missing ')' at position %1").arg(m_tok.pos + 1));
            advance();
            return n;
        }
        auto n = std::make_shared<Node>();
        n->a = parseOperand();
        if (isKeyword("is")) {
            advance();
            bool negate = false;
            if (isKeyword("not")) {
                negate = true;
                advance();
            }
            if (!isKeyword("null"))
                filterError(QStringLiteral("NULL expected at position %1").arg(m_tok.pos + 1));
            advance();
            if (!n->a.isField)
                filterError(QStringLiteral("IS NULL needs a field"));
            n->kind = negate ? Node::IsNotNull : Node::IsNull;
            return n;
        }
        if (m_tok.type != Token::Op)
            filterError(m_tok.type == Token::End
                            ? QStringLiteral("comparison expected at the end")
                            : QStringLiteral("comparison expected at position %1").arg(m_tok.pos + 1));
        // Copied because advance() below replaces m_tok.
        const QString op = m_tok.text;
        if (op == QLatin1String("="))
            n->op = Node::Eq;
        else if (op == QLatin1String("<>") || op == QLatin1String("!="))
            n->op = Node::Ne;
        else if (op == QLatin1String("<"))
            n->op = Node::Lt;
        else if (op == QLatin1String("<="))
            n->op = Node::Le;
        else if (op == QLatin1String(">"))
            n->op = Node::Gt;
        else
            n->op = Node::Ge;
        advance();
        n->b = parseOperand();
        n->kind = Node::Compare;
        return n;
    }

    // Reads a field name or a literal and moves past it. A bare NULL is accepted as a literal, but
    // a comparison with it is false for every row; IS NULL is the test that finds nulls.
    Node::Operand parseOperand()
    {
        Node::Operand o;
        switch (m_tok.type) {
        case Token::Ident:
            // Keywords arrive as ordinary Ident tokens, so without this check `A = and` would take
            // `and` for a field name.
            if (isKeyword("and") || isKeyword("or") || isKeyword("not") || isKeyword("is"))
                filterError(QStringLiteral("operand expected at position %1").arg(m_tok.pos + 1));
            if (isKeyword("null")) {
                o.literal = rtl::Variant::null();
                break;
            }
            o.isField = true;
            o.name = m_tok.text;
            break;
        case Token::Number: {
            bool ok = false;
            // Whole numbers that fit 64 bits stay integers. A fraction such as 1.5, or a number
            // too long for that, fails here and becomes a double, read with the C locale so that
            // the point is the decimal sign whatever the user's settings.
            const qlonglong i = m_tok.text.toLongLong(&ok);
            if (ok)
                o.literal = rtl::Variant(static_cast<int64_t>(i));
            else
                o.literal = rtl::Variant(QLocale::c().toDouble(m_tok.text));
            break;
        }
        case Token::Text:
            o.literal = rtl::Variant(m_tok.text);
            break;
        default:
            filterError(m_tok.type == Token::End
                            ? QStringLiteral("operand expected at the end")
                            : QStringLiteral("operand expected at position %1").arg(m_tok.pos + 1));
        }
        advance();
        return o;
    }

    // Replaces m_tok with the next token and leaves m_i just behind it. At the end of the text the
    // fresh token keeps its default type End, and further calls give End again.
    void advance()
    {
        while (m_i < m_s.size() && m_s[m_i].isSpace())
            ++m_i;
        m_tok = Token();
        m_tok.pos = static_cast<int>(m_i);
        if (m_i >= m_s.size())
            return;
        const QChar c = m_s[m_i];
        if (c == QLatin1Char('(')) {
            m_tok.type = Token::LParen;
            m_tok.text = c;
            ++m_i;
            return;
        }
        if (c == QLatin1Char(')')) {
            m_tok.type = Token::RParen;
            m_tok.text = c;
            ++m_i;
            return;
        }
        if (c == QLatin1Char('\'')) {
            QString text;
            ++m_i;
            for (;;) {
                if (m_i >= m_s.size())
                    filterError(QStringLiteral("unterminated text starting at position %1").arg(m_tok.pos + 1));
                if (m_s[m_i] == QLatin1Char('\'')) {
                    // Two quotes in a row stand for one quote inside the text, so 'it''s' yields
                    // it's; a single one ends the literal. The next character has to be looked at
                    // before deciding.
                    if (m_i + 1 < m_s.size() && m_s[m_i + 1] == QLatin1Char('\'')) {
                        text += QLatin1Char('\'');
                        m_i += 2;
                        continue;
                    }
                    ++m_i;
                    break;
                }
                text += m_s[m_i++];
            }
            m_tok.type = Token::Text;
            m_tok.text = text;
            return;
        }
        // Brackets allow names the plain form cannot hold, such as ones with blanks or a leading
        // digit. The name runs to the first `]`, so it cannot contain that character.
        if (c == QLatin1Char('[')) {
            const qsizetype close = m_s.indexOf(QLatin1Char(']'), m_i);
            if (close < 0)
                filterError(QStringLiteral("missing ']' for the name at position %1").arg(m_tok.pos + 1));
            m_tok.type = Token::Ident;
            m_tok.text = m_s.mid(m_i + 1, close - m_i - 1);
            m_i = close + 1;
            return;
        }
        if (c == QLatin1Char('=') || c == QLatin1Char('<') || c == QLatin1Char('>') || c == QLatin1Char('!')) {
            QString op = c;
            ++m_i;
            if (m_i < m_s.size()) {
                const QChar d = m_s[m_i];
                // Takes the longer operator when the second character follows directly. With a
                // blank between, `< =` is two tokens and the parser then misses an operand.
                if ((c == QLatin1Char('<') && (d == QLatin1Char('>') || d == QLatin1Char('=')))
                    || ((c == QLatin1Char('>') || c == QLatin1Char('!')) && d == QLatin1Char('='))) {
                    op += d;
                    ++m_i;
                }
            }
            if (op == QLatin1String("!"))
                filterError(QStringLiteral("unknown operator '!' at position %1").arg(m_tok.pos + 1));
            m_tok.type = Token::Op;
            m_tok.text = op;
            return;
        }
        // There is no arithmetic, so a sign is accepted only as the start of a number, directly
        // before a digit or point: `A=-5` gives A, = and -5.
        const bool sign = (c == QLatin1Char('-') || c == QLatin1Char('+')) && m_i + 1 < m_s.size()
                          && (m_s[m_i + 1].isDigit() || m_s[m_i + 1] == QLatin1Char('.'));
        if (c.isDigit() || sign || (c == QLatin1Char('.') && m_i + 1 < m_s.size() && m_s[m_i + 1].isDigit())) {
            qsizetype j = m_i + (sign ? 1 : 0);
            bool dot = false;
            while (j < m_s.size() && (m_s[j].isDigit() || (!dot && m_s[j] == QLatin1Char('.')))) {
                if (m_s[j] == QLatin1Char('.'))
                    dot = true;
                ++j;
            }
            // Refuses `12abc` as a whole instead of splitting it into a number and a name.
            // Exponents are refused the same way, so `1e5` is malformed.
            if (j < m_s.size() && (m_s[j].isLetter() || m_s[j] == QLatin1Char('_')))
                filterError(QStringLiteral("malformed number at position %1").arg(m_tok.pos + 1));
            m_tok.type = Token::Number;
            m_tok.text = m_s.mid(m_i, j - m_i);
            m_i = j;
            return;
        }
        if (c.isLetter() || c == QLatin1Char('_')) {
            qsizetype j = m_i;
            // A point belongs to the name, so `T.A` is one identifier and is matched as a whole
            // against the field names.
            while (j < m_s.size()
                   && (m_s[j].isLetterOrNumber() || m_s[j] == QLatin1Char('_') || m_s[j] == QLatin1Char('.')))
                ++j;
            m_tok.type = Token::Ident;
            m_tok.text = m_s.mid(m_i, j - m_i);
            m_i = j;
            return;
        }
        filterError(QStringLiteral("unexpected character '%1' at position %2").arg(c).arg(m_tok.pos + 1));
    }

    // A reference, not a copy: the text must outlive the parser.
    const QString& m_s;
    qsizetype m_i = 0;
    int m_depth = 0;
    Token m_tok;
};

void bindOperand(Node::Operand& o, const FieldDefs& defs)
{
    if (!o.isField)
        return;
    // Cleared first so that a column from an earlier binding cannot survive when the field is no
    // longer there.
    o.col = -1;
    for (size_t i = 0; i < defs.size(); ++i)
        if (defs[i].name.compare(o.name, Qt::CaseInsensitive) == 0)
            o.col = static_cast<int>(i);
    if (o.col < 0)
        throw rtl::EDatabaseError(QStringLiteral("Field '%1' not found").arg(o.name));
}

// Acts only when `lit` is a literal and `field` a field already bound, since it needs that field's
// column. The result goes to `bound` and `literal` stays as written, so a later binding can
// convert afresh for another kind. A literal that does not convert is reported here, once, instead
// of at each row.
void convertLiteral(Node::Operand& lit, const Node::Operand& field, const FieldDefs& defs)
{
    if (lit.isField || !field.isField)
        return;
    try {
        lit.bound = canonicalValue(defs[static_cast<size_t>(field.col)], lit.literal, false);
    } catch (const rtl::Exception&) {
        filterError(QStringLiteral("'%1' cannot be compared with field '%2'")
                        .arg(lit.literal.isNull() ? QStringLiteral("NULL") : lit.literal.toText(), field.name));
    }
}

// Three-way comparison of two canonical values; false in `ok` when they cannot be ordered.
int compareValues(const rtl::Variant& x, const rtl::Variant& y, bool& ok)
{
    ok = true;
    // Texts are compared by character code with case respected, so 'a' and 'A' differ and 'B'
    // sorts before 'a'.
    if (x.isText() && y.isText())
        return x.rawText().compare(y.rawText());
    try {
        return rtl::compare(x, y);
    } catch (const rtl::Exception&) {
        // The 0 returned with it would read as equal, so callers must look at `ok` first.
        ok = false;
        return 0;
    }
}

rtl::Variant operandValue(const Node::Operand& o, const ClientDataSet::Storage& rows, const FieldDefs& defs,
                          size_t phys)
{
    if (o.isField)
        return rows.cols[static_cast<size_t>(o.col)].get(phys, defs[static_cast<size_t>(o.col)].type);
    // An empty `bound` means nothing was converted, as when two literals are compared; the literal
    // then serves as written.
    return o.bound.isEmpty() ? o.literal : o.bound;
}

}  // namespace

std::shared_ptr<ClientDataSet::FilterNode> parseFilterExpression(const QString& text)
{
    Parser p(text);
    return p.parse();
}

// Changes the tree in place and can be repeated for new definitions. If it throws, the nodes
// visited earlier are already rebound, so the tree must not be evaluated until a binding succeeds.
void bindFilterExpression(ClientDataSet::FilterNode& n, const FieldDefs& defs)
{
    switch (n.kind) {
    case Node::And:
    case Node::Or:
        bindFilterExpression(*n.left, defs);
        bindFilterExpression(*n.right, defs);
        return;
    case Node::Not:
        bindFilterExpression(*n.left, defs);
        return;
    case Node::IsNull:
    case Node::IsNotNull:
        bindOperand(n.a, defs);
        return;
    case Node::Compare:
        bindOperand(n.a, defs);
        bindOperand(n.b, defs);
        // Both are reset because conversion may be skipped below, and evaluation would otherwise
        // prefer a value left by an earlier binding.
        n.a.bound = rtl::Variant();
        n.b.bound = rtl::Variant();
        if (!n.a.literal.isNull() && !n.b.literal.isNull()) {
            // Called both ways round because the literal may stand on either side, as in `5 < A`;
            // at most one of the two calls does anything.
            convertLiteral(n.a, n.b, defs);
            convertLiteral(n.b, n.a, defs);
        }
        return;
    }
}

bool evaluateFilter(const ClientDataSet::FilterNode& n, const ClientDataSet::Storage& rows, const FieldDefs& defs,
                    size_t phys)
{
    switch (n.kind) {
    case Node::And:
        return evaluateFilter(*n.left, rows, defs, phys) && evaluateFilter(*n.right, rows, defs, phys);
    case Node::Or:
        return evaluateFilter(*n.left, rows, defs, phys) || evaluateFilter(*n.right, rows, defs, phys);
    case Node::Not:
        // Results are only true or false, with no third state for unknown: where A is null, `A =
        // 1` is false and `not A = 1` is therefore true.
        return !evaluateFilter(*n.left, rows, defs, phys);
    case Node::IsNull:
        return rows.cols[static_cast<size_t>(n.a.col)].isNull(phys);
    case Node::IsNotNull:
        return !rows.cols[static_cast<size_t>(n.a.col)].isNull(phys);
    case Node::Compare: {
        const rtl::Variant x = operandValue(n.a, rows, defs, phys);
        const rtl::Variant y = operandValue(n.b, rows, defs, phys);
        // A comparison with a null value is never true (as in SQL).
        if (x.isNull() || y.isNull())
            return false;
        bool ok = true;
        const int c = compareValues(x, y, ok);
        // Values that cannot be ordered fail every operator, `<>` included.
        if (!ok)
            return false;
        switch (n.op) {
        case Node::Eq:
            return c == 0;
        case Node::Ne:
            return c != 0;
        case Node::Lt:
            return c < 0;
        case Node::Le:
            return c <= 0;
        case Node::Gt:
            return c > 0;
        case Node::Ge:
            return c >= 0;
        }
        return false;
    }
    }
    return false;
}

}  // namespace data
