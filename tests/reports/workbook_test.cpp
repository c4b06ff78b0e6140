#include "reports/workbook.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "reports/fund_stats_workbook.h"
#include "reports/report_fixture.h"
#include "reports/workbook_edit.h"
#include "reports/workbook_package.h"
#include "support/file_holder.h"

using namespace reports_test;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Lists three sheet parts and the shared strings. The edited fund workbook uses the same list with
// only two sheets in its package, so an entry here may name a part that is absent there.
const char* kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet3.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)"
    R"(</Types>)";

// The way into the package: this relationship leads to xl/workbook.xml, from which the sheets are
// found.
const char* kRootRels =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

// The workbook part: its active sheet and its sheets' elements.
std::string workbook_part(int active, const std::string& sheets) {
    // activeTab counts from 0 in the order of the sheet elements, so 2 means the third sheet. The
    // sheets text goes in as it is and must already be valid, escaped XML.
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
           R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
           R"(<bookViews><workbookView activeTab=")" +
           std::to_string(active) + R"("/></bookViews><sheets>)" + sheets + "</sheets></workbook>";
}

// Three sheets in an order that differs from their part numbers, the third one active.
const std::string kWorkbook =
    workbook_part(2, R"(<sheet name="资金变动统计" sheetId="1" r:id="rId2"/>)"
                     R"(<sheet name="Notes" sheetId="2" r:id="rId1"/>)"
                     R"(<sheet name="月度" sheetId="3" r:id="rId3"/>)");

// The ids cross the part numbers on purpose of the check: rId1 leads to sheet2.xml and rId2 to
// sheet1.xml. A reader that paired sheets with parts by number would swap the first two sheets.
// The targets also come in both legal forms: one with a leading slash counts from the package
// root, the others from the xl folder.
const char* kWorkbookRels =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet3.xml"/>)"
    R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
    R"(</Relationships>)";

// Cells of type "s" refer to these items by position from 0. Item 2 is split into two formatted
// runs that must be joined to "rich text", with the blank at the end of the first run kept. Item 3
// is the text "3", which must not turn into a number.
const char* kSharedStrings =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="4" uniqueCount="4">)"
    R"(<si><t>日期</t></si><si><t>保证金余额(USDT)</t></si>)"
    R"(<si><r><t>rich </t></r><r><rPr><b/></rPr><t>text</t></r></si><si><t>3</t></si></sst>)";

std::string sheet(const std::string& data) {
    // The rows are inserted unescaped, so a formula with & has to arrive as &amp;. An empty text
    // gives a sheet without rows.
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
           "<sheetData>" +
           data + "</sheetData></worksheet>";
}

// The cells have gaps that a reader must fill from the references: the first sheet has no row 3
// and no A4, the second no B1. An ASSERT that fails in write_package() leaves only that function;
// the calling test goes on and fails at its own reads.
void write_three_sheet_workbook(const std::filesystem::path& path) {
    write_package(
        path, {{"[Content_Types].xml", kContentTypes},
               {"_rels/.rels", kRootRels},
               {"xl/workbook.xml", kWorkbook},
               {"xl/_rels/workbook.xml.rels", kWorkbookRels},
               {"xl/sharedStrings.xml", kSharedStrings},
               {"xl/worksheets/sheet1.xml",
                sheet(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
                      R"(<row r="2"><c r="A2" t="inlineStr"><is><t>2025-03-07</t></is></c>)"
                      R"(<c r="B2"><v>1234.5</v></c></row>)"
                      R"(<row r="4"><c r="B4" t="n"><v>-0.12</v></c></row>)")},
               {"xl/worksheets/sheet2.xml",
                sheet(R"(<row r="1"><c r="A1" t="s"><v>2</v></c><c r="C1" t="s"><v>3</v></c>)"
                      R"(<c r="D1"><v>3</v></c><c r="E1" t="str"><f>1+1</f><v>two</v></c></row>)")},
               {"xl/worksheets/sheet3.xml", sheet("")}});
}

// A workbook as a spreadsheet program leaves it: the day's sheet first, a person's own sheet
// second and active, with a formula saved without its value, a formula with one, a formula
// filled into other cells (shared), a boolean, a text of blanks and a number that needs all 17
// digits.
void write_edited_fund_workbook(const std::filesystem::path& path) {
    const std::string book =
        workbook_part(1, R"(<sheet name="资金变动统计" sheetId="1" r:id="rId2"/>)"
                         R"(<sheet name="我的笔记" sheetId="2" r:id="rId1"/>)");
    const char* strings =
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<si><t>日期</t></si><si><t>保证金余额(USDT)</t></si><si><t>2025-03-06</t></si>)"
        R"(<si><t xml:space="preserve">   </t></si></sst>)";
    std::filesystem::create_directories(path.parent_path());
    write_package(
        path,
        {{"[Content_Types].xml", kContentTypes},
         {"_rels/.rels", kRootRels},
         {"xl/workbook.xml", book},
         {"xl/_rels/workbook.xml.rels", kWorkbookRels},
         {"xl/sharedStrings.xml", strings},
         {"xl/worksheets/sheet1.xml",
          sheet(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
                R"(<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>1000.5</v></c></row>)")},
         {"xl/worksheets/sheet2.xml",
          sheet(
              R"(<row r="1"><c r="A1"><f>SUM(B2:B3)</f></c><c r="B1" t="b"><v>1</v></c>)"
              R"(<c r="C1" t="s"><v>3</v></c><c r="D1"><v>0.30000000000000004</v></c>)"
              R"(<c r="E1" t="str"><f>"x"&amp;"y"</f><v>xy</v></c></row>)"
              R"(<row r="2"><c r="A2"><f t="shared" ref="A2:B3" si="0">D1*2+$D$1+LOG10(Z$9)</f>)"
              R"(<v>1</v></c></row><row r="3"><c r="B3"><f t="shared" si="0"/><v>2</v></c></row>)")},
         {"xl/worksheets/sheet3.xml", sheet("")}});
}

// "book.xlsx" in `folder`, written from `book`: one sheet holding "kept".
std::filesystem::path kept_workbook(const TempFolder& folder, Workbook& book) {
    const auto path = folder.root() / "book.xlsx";
    book.add_sheet("s").append_row({std::string("kept")});
    write_workbook(path, book);
    return path;
}

}  // namespace

// A day's row goes to "资金变动统计" although a person left another sheet active; that sheet
// stays active and keeps its formulas (with their values or without, shared ones as they were
// written), its boolean, its text of blanks and its number to the last digit, for this reader
// and for another one.
TEST(Workbook, ADaysRowKeepsWhatAPersonAddedToTheWorkbook) {
    TempFolder folder;
    const auto path = folder.logs() / "fund_stats.xlsx";
    write_edited_fund_workbook(path);
    const auto before = folder.root() / "before.xlsx";
    std::filesystem::copy_file(path, before);
    TaggedLines lines;
    FundStatsWorkbook fund(folder.logs(), lines.log(),
                           [] { return local_time(2025, 3, 8, 0, 0, 5); });

    fund._write_daily_fund_stats(day(2025, 3, 7), 1010.0, -2.5, Json::object());

    const Workbook book = read_workbook(path);
    EXPECT_EQ(book.active, 1u);
    EXPECT_EQ(sheet_names(book), (std::vector<std::string>{"资金变动统计", "我的笔记"}));
    ASSERT_EQ(book.sheets[0].rows.size(), 3u);
    EXPECT_EQ(shown(book.sheets[0].rows[2][0]), "'2025-03-07");
    EXPECT_EQ(shown(book.sheets[1]),
              (Rows{{"=SUM(B2:B3)", "TRUE", "'   ", "0.30000000000000004", "=\"x\"&\"y\"|'xy"},
                    {"=D1*2+$D$1+LOG10(Z$9)|1.0"},
                    {"", "=E2*2+$D$1+LOG10(AA$9)|2.0"}}));

    const std::optional<std::string> python = read_by_python(path, folder.root(), before);
    if (!python)
        GTEST_SKIP() << "no python3 to read the workbook a second way";
    EXPECT_EQ(*python,
              "kept 7 of 8 parts as stored, in order\n"
              "changed xl/worksheets/sheet1.xml compression 8 was 8\n"
              "untyped [] dangling []\n"
              "active 1\n"
              "sheet 资金变动统计 visible\n"
              "  dimension\n"
              "  dimension ref=A1:L3\n"
              "  row 1: A1 s '日期', B1 s '保证金余额(USDT)'\n"
              "  row 2: A2 s '2025-03-06', B2 n 1000.5\n"
              "  row 3: A3 inlineStr '2025-03-07', B3 n 1010.0, C3 n -2.5, D3 n 0.0, E3 n 0.0, "
              "F3 n 0.0, G3 n 0.0, H3 n 0.0, I3 n 0.0, J3 n 0.0, K3 n 0.0, L3 n 0.0\n"
              "sheet 我的笔记 visible\n"
              "  \n"
              "  row 1: A1 n =SUM(B2:B3) None, B1 b 1, C1 s '   ', D1 n 0.30000000000000004, "
              "E1 str =\"x\"&\"y\" xy\n"
              "  row 2: A2 n =D1*2+$D$1+LOG10(Z$9) t=shared ref=A2:B3 si=0 1.0\n"
              "  row 3: B3 n = t=shared si=0 2.0\n");
}

// A workbook from another program, with several sheets and a non-first active sheet, comes
// back from a save with every sheet, its name and order, the active sheet and every cell's
// value and kind.
TEST(Workbook, RoundTripKeepsSheetsOrderActiveSheetValuesAndKinds) {
    TempFolder folder;
    const auto path = folder.root() / "book.xlsx";
    write_three_sheet_workbook(path);

    // The empty third row stands for the row missing in the file, and the "" before -0.12 for the
    // missing A4; without them the later cells would move up or left.
    const Rows first = {
        {"'日期", "'保证金余额(USDT)"}, {"'2025-03-07", "1234.5"}, {}, {"", "-0.12"}};
    // The text '3 and the number 3.0 stand side by side to show that a save does not change one
    // kind into the other.
    const Rows second = {{"'rich text", "", "'3", "3.0", "=1+1|'two"}};
    // The first round reads the foreign file and ends by saving over it; the second holds that
    // save against the same expected rows, so a loss in writing shows up there.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "as written by the other program" : "after our save");
        const Workbook book = read_workbook(path);
        EXPECT_EQ(sheet_names(book), (std::vector<std::string>{"资金变动统计", "Notes", "月度"}));
        EXPECT_EQ(book.active, 2u);
        EXPECT_EQ(shown(book.sheets[0]), first);
        EXPECT_EQ(shown(book.sheets[1]), second);
        EXPECT_TRUE(book.sheets[2].rows.empty());
        write_workbook(path, book);
    }
    // No scratch or temporary file stays beside the workbook.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.root()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"book.xlsx"});
}

// A Chinese user or folder name is the common case: the workbook is written, edited in place
// and read back there as anywhere, and nothing of the saves is left beside it.
TEST(Workbook, WrittenAndReadBackInAFolderWithAChineseName) {
    TempFolder root;
    const std::filesystem::path folder = root.root() / std::filesystem::path(u8"交易记录");
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / std::filesystem::path(u8"资金统计.xlsx");

    Workbook book;
    book.add_sheet("资金变动统计").append_row({std::string("日期"), 1234.5});
    write_workbook(path, book);
    book = read_workbook(path);
    EXPECT_EQ(sheet_names(book), (std::vector<std::string>{"资金变动统计"}));
    EXPECT_EQ(shown(book.sheets[0]), (Rows{{"'日期", "1234.5"}}));

    // As the reports add a row: the package edited in place.
    WorkbookEdit edit(path);
    edit.workbook().sheets[0].append_row({std::string("第二行")});
    edit.save(path);
    EXPECT_EQ(shown(read_workbook(path).sheets[0]), (Rows{{"'日期", "1234.5"}, {"'第二行"}}));
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, (std::vector<std::filesystem::path>{path.filename()}));
}

#ifdef _WIN32
// A workbook that a spreadsheet program holds open (with write access, sharing read, with or
// without delete) is read all the same, by the fund curve as for the next day's row; and a
// workbook being read does not keep that program from saving over it.
TEST(Workbook, AWorkbookHeldOpenIsReadAndBeingReadKeepsNoSaveOut) {
    TempFolder folder;
    Workbook book;
    const auto path = kept_workbook(folder, book);
    for (const bool share_delete : {false, true}) {
        SCOPED_TRACE(share_delete ? "sharing read and delete" : "sharing read");
        support::FileHolder holder(path, share_delete);
        ASSERT_TRUE(holder.holds());
        EXPECT_EQ(shown(read_workbook(path).sheets[0]), (Rows{{"'kept"}}));
    }

    // A spreadsheet program saves by moving the old file aside and its new one into place.
    const auto saved = folder.root() / "saved.xlsx";
    book.sheets[0].append_row({std::string("saved")});
    write_workbook(saved, book);
    unzFile reading = open_package_for_reading(path);
    ASSERT_NE(reading, nullptr);
    std::error_code moved_aside;
    std::filesystem::rename(path, folder.root() / "book.xlsx.old", moved_aside);
    std::error_code moved_in;
    std::filesystem::rename(saved, path, moved_in);
    unzClose(reading);
    EXPECT_FALSE(moved_aside) << moved_aside.message();
    EXPECT_FALSE(moved_in) << moved_in.message();
    EXPECT_EQ(shown(read_workbook(path).sheets[0]), (Rows{{"'kept"}, {"'saved"}}));
}
#endif

TEST(Workbook, AppendGoesBelowTheLastRowInUse) {
    // The last row in use is the third, with 1.0. The two after it hold no value, one having no
    // cells and the other an empty one, so the new row takes the place of the first and the second
    // disappears. The empty row between used ones stays, which gives four rows.
    WorkbookSheet sheet{"s", {{std::string("a")}, {}, {1.0}, {}, {CellValue{}}}};
    sheet.append_row({std::string("new")});
    EXPECT_EQ(shown(sheet), (Rows{{"'a"}, {}, {"1.0"}, {"'new"}}));

    // Without any row in use the new one becomes the first.
    WorkbookSheet empty{"e", {}};
    empty.append_row({2.0});
    EXPECT_EQ(shown(empty), (Rows{{"2.0"}}));
}

// A file whose content is no workbook is reported as damaged, so the reports may keep it
// aside; a sound save never leaves such a file.
TEST(Workbook, DamagedFilesAreReportedAsDamaged) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> parts;  // empty: not a zip at all
        std::string what;
    };
    // The texts come from different stages: opening the zip, finding the workbook part and parsing
    // it. In the last case the relationships are empty as well, yet the error has to name
    // xl/workbook.xml.
    const Case cases[] = {
        {"not a zip", {}, "File is not a zip file"},
        {"no workbook part", {{"hello.txt", "hi"}}, "missing part xl/workbook.xml"},
        {"broken XML",
         {{"xl/workbook.xml", "<workbook><sheets>"}, {"xl/_rels/workbook.xml.rels", ""}},
         "damaged part xl/workbook.xml: Start-end tags mismatch"},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder.root() / (std::string(c.name) + ".xlsx");
        // The text begins with PK, as a real zip does, so looking at those two letters alone would
        // not reveal that this is no package.
        if (c.parts.empty())
            std::ofstream(path) << "PK? this is text";
        else
            write_package(path, c.parts);
        // ADD_FAILURE() is reached only if the read succeeds. An exception of another type is not
        // caught here and fails the test too.
        try {
            read_workbook(path);
            ADD_FAILURE() << "no error";
        } catch (const WorkbookError& e) {
            EXPECT_TRUE(e.damaged);
            // Only the start is compared, since a message may go on with details after the
            // expected text.
            EXPECT_EQ(std::string(e.what()).substr(0, c.what.size()), c.what);
        }
    }
}

TEST(Workbook, ReadOnlyFileIsRefusedAndKeepsItsContent) {
    TempFolder folder;
    Workbook book;
    const auto path = kept_workbook(folder, book);
    const std::string before = file_bytes(path);
    make_read_only(path, true);

    book.sheets[0].append_row({std::string("more")});
    try {
        write_workbook(path, book);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path.string() + ": Permission denied");
    }
    EXPECT_EQ(file_bytes(path), before);
    // No scratch or temporary file stays beside the workbook.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.root()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"book.xlsx"});
}

TEST(Workbook, FirstSheetReadsAsHeaderAndRows) {
    TempFolder folder;
    const auto path = folder.root() / "book.xlsx";
    write_three_sheet_workbook(path);
    // The first sheet in workbook order is meant, not the active one, which is the third in this
    // file.
    const WorkbookTable table = read_first_sheet_table(path);
    EXPECT_EQ(table.header, (std::vector<std::string>{"日期", "保证金余额(USDT)"}));
    // The header row is not counted: rows 2 to 4 of the sheet remain, with the missing row 3 as a
    // blank one between them.
    ASSERT_EQ(table.rows.size(), 3u);
    EXPECT_EQ(shown(table.rows[0][0]), "'2025-03-07");
    // Reads the second cell of the blank row, so the table has to fill its rows up to the header's
    // width; read_workbook() gives the same row without any cells.
    EXPECT_EQ(shown(table.rows[1][1]), "");
    EXPECT_EQ(shown(table.rows[2][1]), "-0.12");
}
