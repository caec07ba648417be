#pragma once
// In-memory client dataset: typed columnar rows, states and cursor, hash-indexed locate, filter
// expressions, XML data packets, and loading from queries and provider answers.

#include "data/fielddef.h"
#include "rtl/variant.h"

#include <QAnyStringView>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

class QSqlQuery;

namespace data {

class SQuery;
struct ProviderAnswer;
class ProviderSink;
class ClientDataSet;

enum class DataSetState { Inactive, Browse, Edit, Insert };

struct LocateOptions {
    bool caseInsensitive = false;  // text key fields compare without regard to case
};

// Accessor of one field of a dataset's current record (the edit buffer while editing or
// inserting). Cheap to copy; valid while the dataset keeps its field definitions.
class Field {
public:
    Field(ClientDataSet* ds, int index) : m_ds(ds), m_index(index) {}
    const FieldDef& def() const;
    QString name() const;
    int index() const { return m_index; }
    // The title a grid shows: the display label, or the name when there is none.
    QString displayLabel() const;
    // Value of the current record: Null for a null field; Empty on an empty dataset in Browse.
    rtl::Variant value() const;
    // Converts `v` to the field's kind and stores it in the edit buffer; EDatabaseError "Dataset
    // not in edit or insert mode" outside Edit/Insert, "Field '<name>' cannot be modified" for a
    // read-only field; text longer than the size of a text field is cut to that size.
    void setValue(const rtl::Variant& v);
    void clear() { setValue(rtl::Variant::null()); }
    bool isNull() const;
    QString asString() const;           // "" for Null
    int32_t asInteger() const;          // 0 for Null
    double asFloat() const;             // 0 for Null
    rtl::TDateTime asDateTime() const;  // 0 for Null

private:
    ClientDataSet* m_ds;
    int m_index;
};

class ClientDataSet : public QObject {
    Q_OBJECT
public:
    explicit ClientDataSet(QObject* parent = nullptr);
    ~ClientDataSet() override;

    // ---- field definitions ------------------------------------------------------------------
    // Definitions used by createDataSet(); changing them is refused while the dataset is open.
    const FieldDefs& fieldDefs() const { return m_defs; }
    void setFieldDefs(const FieldDefs& defs);
    FieldDef& addFieldDef(const QString& name, FieldType type, int size = 0, bool required = false);
    // Adjusts a field's flags while open (read-only, required, inKey, inUpdate, display label,
    // and the type between kinds held alike: Integer/AutoInc, Float/DateTime); the rows keep the
    // kind they were loaded with, so other type changes take effect at the next creation or load.
    FieldDef& fieldDef(const QString& name);
    int fieldCount() const { return static_cast<int>(m_defs.size()); }
    // Index of a field by name (compared without regard to case), -1 when missing.
    int fieldIndex(const QString& name) const;
    // Accessor by name; EDatabaseError "Field '<name>' not found" when missing.
    Field fieldByName(const QString& name);
    Field field(int index);
    // True when a field of that name exists.
    bool hasField(const QString& name) const { return fieldIndex(name) >= 0; }

    // ---- life cycle -------------------------------------------------------------------------
    // Creates an empty open dataset from the field definitions; EDatabaseError "No fields
    // defined. Cannot create dataset" when there are none, "Duplicate field name '<name>'", and
    // "Cannot perform this operation on an open dataset" when open.
    void createDataSet();
    // Opens the dataset: runs beforeOpen, then doOpen() (the rows it loads), then afterOpen. A
    // failing opening leaves the dataset closed and rethrows the error unchanged.
    void open();
    // Drops the rows (the field definitions stay) and runs afterClose; nothing when closed.
    void close();
    bool active() const { return m_state != DataSetState::Inactive; }
    DataSetState state() const { return m_state; }

    // ---- editing ----------------------------------------------------------------------------
    // Each raises EDatabaseError "Cannot perform this operation on a closed dataset" when closed.
    void append();  // new record at the end (Insert state), fields Null
    void insert();  // new record before the current one (Insert state)
    void edit();    // current record into Edit state; an empty dataset appends instead
    // Writes the edit buffer: "Dataset not in edit or insert mode" outside Edit/Insert,
    // "Field '<name>' must have a value" for a required Null field (the record stays in edit).
    void post();
    void cancel();        // drops the edit buffer; nothing in Browse
    void deleteRecord();  // EDatabaseError "Cannot perform this operation on an empty dataset"
    void emptyDataSet();  // removes every row, stays open

    // ---- cursor -----------------------------------------------------------------------------
    void first();
    void last();
    void next();
    void prior();
    bool eof() const { return m_eof; }
    bool bof() const { return m_bof; }
    int recNo() const;         // 1-based position among the visible rows, 0 when empty
    void setRecNo(int recNo);  // moves to a 1-based visible position (clamped)
    int recordCount() const;   // visible rows (after the filter), 0 when closed
    bool isEmpty() const { return recordCount() == 0; }

    // ---- search and filter ------------------------------------------------------------------
    // Finds the first visible row whose key fields (names separated by ';') equal `values` (a
    // single value or an array with one element per field) and makes it current; false, with the
    // cursor unchanged, when there is none. Values are converted to the fields' kinds first; a
    // value that cannot be converted matches nothing. Uses a hash index per key-field set, built
    // on first use and kept across appends (dropped by other changes).
    bool locate(const QString& keyFields, const rtl::Variant& values, LocateOptions options = {});
    // Filter expression: comparisons = <> < <= > >= (and IS [NOT] NULL) between fields and
    // literals (numbers, 'text' with '' for a quote), joined by AND/OR/NOT and parentheses; field
    // names and keywords without regard to case. setFilter checks the text and raises
    // EDatabaseError "Invalid filter expression: <reason>" for a malformed one.
    void setFilter(const QString& expression);
    QString filter() const { return m_filterText; }
    void setFiltered(bool on);
    bool filtered() const { return m_filtered; }

    // ---- loading and data packets -----------------------------------------------------------
    // Replace definitions and rows and leave the dataset open on the first row. A failure leaves
    // the dataset as it was.
    void loadFrom(QSqlQuery& query);  // iterates the active query forward once
    // The same with the columns matched by name to `declared` and typed as declared (EDatabaseError
    // "Field '<name>' not found" for a declared field the query lacks).
    void loadFrom(QSqlQuery& query, const FieldDefs& declared);
    void loadFrom(SQuery& query);            // the rows an open SQuery holds
    void loadFrom(ProviderAnswer&& answer);  // takes the answer's rows
    void loadFrom(const ProviderAnswer& answer);
    // XML data packet (<DATAPACKET Version="2.0"> with METADATA/FIELDS and ROWDATA/ROW). No DTD
    // or entities are accepted; EXmlError "Malformed data packet: <reason>" for anything else
    // than a well-formed packet of known field kinds, and for text longer than maxPacketSize.
    void loadFromXml(const QString& packet);
    QString saveToXml() const;
    static constexpr qsizetype kDefaultMaxPacketSize = 64 * 1024 * 1024;  // characters
    void setMaxPacketSize(qsizetype chars) { m_maxPacketSize = chars; }

    // ---- raw access for grid models ---------------------------------------------------------
    // Value at a visible row (0-based) and a field index, without moving the cursor.
    rtl::Variant cell(int row, int col) const;
    bool cellIsNull(int row, int col) const;
    // The characters a text cell holds, without the blanks that padded a fixed-width value to its
    // width (for scans that trim anyway, without building a text per row); empty for a null cell,
    // a cell of another kind or a row or field that does not exist. Valid until the rows change.
    QAnyStringView cellTextHeld(int row, int col) const;
    // Bytes held by the rows (typed columns, text pools, null flags, row maps); no Qt overhead.
    size_t storageBytes() const;

    // ---- events -----------------------------------------------------------------------------
    using Hook = std::function<void(ClientDataSet& dataSet)>;
    Hook beforeOpen, afterOpen, afterClose, afterPost, afterScroll;

signals:
    void opened();
    void closed();
    void rowsReset();           // rows replaced (load, empty, filter change)
    void rowChanged(int row);   // visible row written by post()
    void rowInserted(int row);  // visible position of a posted new row
    void rowRemoved(int row);   // visible position of a deleted row
    void stateChanged();

protected:
    // Runs first in open(), before beforeOpen (resets what an earlier opening left).
    virtual void prepareOpen() {}
    // Loads the rows of an opening; an in-memory dataset has no source to open from and raises
    // EDatabaseError "Missing data provider or data packet" (use createDataSet or a load).
    virtual void doOpen();
    // Called after a new row was posted at physical position `phys` / before one is removed.
    virtual void rowPostedNew(int phys) { (void)phys; }
    virtual void rowAboutToBeRemoved(int phys) { (void)phys; }
    // Called before a row is edited or deleted; throw to refuse.
    virtual void checkModify(int phys) { (void)phys; }
    // Called when all rows are dropped (close, empty, load).
    virtual void rowsCleared() {}
    // Loads rows shaped by `source` (each row one value per source field) into fields `target`;
    // each target field is taken from the source field of the same name (without regard to case),
    // converted to the target kind. A failure leaves the dataset as it was.
    void loadRows(const FieldDefs& target, const FieldDefs& source, const std::vector<std::vector<rtl::Variant>>& rows);
    // The same for an answer decoded while it arrives: `fill` hands it to the sink it is given
    // (IRemoteServer::openProvider). Fields typed by `declared`, or by the answer's own fields
    // when `declared` is empty; the rows go straight into the storage.
    void loadStreamed(const FieldDefs& declared, const std::function<void(ProviderSink&)>& fill);
    // Removes one row by its physical position (with the removal hook and signal).
    void removePhysicalRow(int phys);
    // Physical row of a visible position, -1 outside.
    int physicalRow(int visibleRow) const;
    int physicalRowCount() const;
    rtl::Variant physicalCell(int phys, int col) const;
    // EDatabaseError "Cannot perform this operation on a closed dataset" when closed.
    void requireActive() const;
    // Posts a record being edited or inserted (before moves, loads and applies).
    void checkBrowseMode();

public:
    // Internal parts of the data layer, defined in dataset_storage.h and the dataset sources.
    struct Storage;     // columnar rows
    struct FilterNode;  // parsed filter expression
    struct Index;       // hash index of one key-field set

private:
    friend class Field;
    void adoptStorage(std::unique_ptr<Storage> s, FieldDefs defs);
    // Runs `load` while the opening is under way (loads leave the hooks to it), then tells of the
    // opening (opened, afterOpen, the cursor's scroll). A failing load runs `undo` (when given)
    // and rethrows.
    void runOpening(const std::function<void()>& load, const std::function<void()>& undo);
    bool rowVisible(size_t phys) const;
    void dropRows();
    void setState(DataSetState s);
    void resetCursor();
    void rebuildVisible();
    // Erases a physical row (hook, indexes, visible rows, cursor within range); the rows left.
    int erasePhysicalRow(int phys);
    void scrolled();
    rtl::Variant currentValue(int col) const;
    void setBufferValue(int col, const rtl::Variant& v);
    int currentPhys() const;

    FieldDefs m_defs;
    std::unique_ptr<Storage> m_rows;
    DataSetState m_state = DataSetState::Inactive;
    int m_cursor = 0;  // visible position
    bool m_eof = true;
    bool m_bof = true;
    std::vector<rtl::Variant> m_buffer;  // edit buffer in Edit/Insert
    int m_insertAt = -1;                 // visible position of the insert, -1 append
    QString m_filterText;
    bool m_filtered = false;
    std::shared_ptr<FilterNode> m_filter;
    bool m_filterBound = false;
    std::vector<int> m_visible;  // physical rows in visible order when filtered
    std::vector<int> m_visPos;   // visible position of each physical row (-1 hidden), when filtered
    mutable std::vector<std::unique_ptr<Index>> m_indexes;
    qsizetype m_maxPacketSize = kDefaultMaxPacketSize;
    bool m_inOpen = false;  // open() is running: loads leave the hooks to it
};

}  // namespace data
