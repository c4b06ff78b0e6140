#include "reports/workbook_edit.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "reports/fund_stats_workbook.h"
#include "reports/report_fixture.h"
#include "reports/weekly_report_workbook.h"
#include "scanner/symbol_monitor.h"

using namespace reports_test;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// A sheet of the program's own, as a person may have dressed it up: a bold header, frozen
// below it, a wide first column, an autofilter, a validation on the second column and a
// comment on the header's first cell.
struct OwnSheet {
    std::string name;
    std::vector<std::string> header;
    WorkbookRow row;  // one row the program wrote before
};

void dress_own_sheet(lxw_workbook* book, lxw_format* bold, const OwnSheet& own) {
    lxw_worksheet* sheet = workbook_add_worksheet(book, own.name.c_str());
    for (std::size_t c = 0; c < own.header.size(); ++c)
        worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), own.header[c].c_str(), bold);
    for (std::size_t c = 0; c < own.row.size(); ++c) {
        const auto column = static_cast<lxw_col_t>(c);
        if (const auto* text = std::get_if<std::string>(&own.row[c]))
            worksheet_write_string(sheet, 1, column, text->c_str(), nullptr);
        else
            worksheet_write_number(sheet, 1, column, std::get<double>(own.row[c]), nullptr);
    }
    worksheet_freeze_panes(sheet, 1, 0);
    worksheet_set_column(sheet, 0, 0, 24, nullptr);
    worksheet_autofilter(sheet, 0, 0, 1, static_cast<lxw_col_t>(own.header.size() - 1));
    lxw_data_validation validation{};
    validation.validate = LXW_VALIDATION_TYPE_DECIMAL;
    validation.criteria = LXW_VALIDATION_CRITERIA_GREATER_THAN_OR_EQUAL_TO;
    validation.value_number = 0;
    worksheet_data_validation_range(sheet, 1, 1, 999, 1, &validation);
    worksheet_write_comment(sheet, 0, 0, "本地时间");
}

// A report workbook that a person has worked on: the program's sheets dressed up, then a sheet
// of their own (active) with a number that needs all 17 digits, an array formula, a link, a
// chart and a defined name, and a hidden sheet.
void write_persons_workbook(const std::filesystem::path& path, const std::vector<OwnSheet>& own) {
    std::filesystem::create_directories(path.parent_path());
    // The library opens its file by a narrow name, which Windows reads in the ANSI code page (a
    // Chinese temporary folder may not convert): it writes an ASCII name in the current folder.
    struct InFolder {
        std::filesystem::path was = std::filesystem::current_path();
        explicit InFolder(const std::filesystem::path& folder) {
            std::filesystem::current_path(folder);
        }
        ~InFolder() { std::filesystem::current_path(was); }
    } in_folder(path.parent_path());
    const char* const library_name = "persons_book.xlsx";
    lxw_workbook* book = workbook_new(library_name);
    lxw_format* bold = workbook_add_format(book);
    format_set_bold(bold);
    for (const OwnSheet& sheet : own)
        dress_own_sheet(book, bold, sheet);
    lxw_worksheet* mine = workbook_add_worksheet(book, "我的");
    worksheet_write_number(mine, 0, 0, 0.3, nullptr);  // 0.30000000000000004 below
    worksheet_write_number(mine, 1, 0, 2, nullptr);
    worksheet_write_number(mine, 0, 1, 1, nullptr);
    worksheet_write_number(mine, 1, 1, 3, nullptr);
    worksheet_write_array_formula(mine, 0, 2, 0, 2, "{=SUM(A1:A2*B1:B2)}", nullptr);
    worksheet_write_url(mine, 0, 3, "https://example.com/plan", nullptr);
    lxw_chart* chart = workbook_add_chart(book, LXW_CHART_LINE);
    chart_add_series(chart, nullptr, "=我的!$A$1:$A$2");
    worksheet_insert_chart(mine, 3, 0, chart);
    worksheet_activate(mine);
    workbook_define_name(book, "Budget", "=我的!$B$1");
    lxw_worksheet* hidden = workbook_add_worksheet(book, "隐藏");
    worksheet_write_string(hidden, 0, 0, "hidden", nullptr);
    worksheet_hide(hidden);
    ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);

    // The library writes 16 digits; a spreadsheet program keeps all 17.
    std::vector<std::pair<std::string, std::string>> parts = package_parts(library_name);
    std::filesystem::remove(library_name);
    const std::string mine_part = "xl/worksheets/sheet" + std::to_string(own.size() + 1) + ".xml";
    for (auto& [name, content] : parts) {
        const std::size_t at = content.find("<v>0.3</v>");
        if (name == mine_part && at != std::string::npos)
            content.replace(at, 10, "<v>0.30000000000000004</v>");
    }
    write_package(path, parts);
}

Json trade(const std::string& symbol, const std::string& exit_time) {
    return Json{{"symbol", symbol},     {"side", "多"},           {"entry_price", 100.1},
                {"exit_price", 110.0},  {"quantity", 0.003},      {"realized_pnl", 20.005},
                {"entry_time", Json()}, {"exit_time", exit_time}, {"reason", "止盈"}};
}

const WorkbookRow kEarlierDay = {std::string("2025-03-06"), 1000.5};
const WorkbookRow kEarlierWeek = {std::string("2025-02-24"), std::string("2025-03-02"), 900.0};
const WorkbookRow kEarlierTrade = {std::string("2025-02-24 ~ 2025-03-02"), std::string("EARLY")};

// What the second reader shows around the cells of a sheet dressed by dress_own_sheet.
std::string dressed(const std::string& name, const std::string& dimension) {
    return "sheet " + name +
           " visible\n"
           "  dimension sheetViews sheetFormatPr cols autoFilter dataValidations pageMargins "
           "legacyDrawing\n"
           "  dimension ref=" +
           dimension +
           "\n"
           "  pane activePane=bottomLeft state=frozen topLeftCell=A2 ySplit=1\n"
           "  col customWidth=1 max=1 min=1 width=24.7109375\n"
           "  autoFilter ref=A1:B2\n"
           "  dataValidation allowBlank=1 operator=greaterThanOrEqual showErrorMessage=1 "
           "showInputMessage=1 sqref=B2:B1000 type=decimal\n";
}

// And what it shows of the person's own two sheets.
const std::string kPersonsSheets =
    "sheet 我的 visible\n"
    "  dimension sheetViews sheetFormatPr hyperlinks pageMargins drawing\n"
    "  dimension ref=A1:D2\n"
    "  hyperlink ref=D1 r:id=rId1\n"
    "  row 1 spans=1:4: A1 n 0.30000000000000004, B1 n 1.0, C1 n =SUM(A1:A2*B1:B2) t=array ref=C1 "
    "0.0, "
    "D1 s s=2 'https://example.com/plan'\n"
    "  row 2 spans=1:4: A2 n 2.0, B2 n 3.0\n"
    "sheet 隐藏 hidden\n"
    "  dimension sheetViews sheetFormatPr pageMargins\n"
    "  dimension ref=A1\n"
    "  row 1 spans=1:1: A1 s 'hidden'\n";

const std::string kSummaryRows =
    "  row 1 spans=1:3: A1 s s=1 '起始日期', B1 s s=1 '结束日期'\n"
    "  row 2 spans=1:3: A2 s '2025-02-24', B2 s '2025-03-02', C2 n 900.0\n"
    "  row 3: A3 inlineStr '2025-03-03', B3 inlineStr '2025-03-09', C3 n 1000.0, D3 n 1012.35, "
    "E3 n 12.35, F3 n 1.23\n";

// The week's trade, in row 2 or 3 (the entry time is blank).
std::string trade_row(int r) {
    const std::string n = std::to_string(r);
    return "  row " + n + ": A" + n + " inlineStr '2025-03-03 ~ 2025-03-09', B" + n +
           " inlineStr 'BTCUSDT', C" + n + " inlineStr '多', D" + n + " n 100.1, E" + n +
           " n 110.0, F" + n + " n 0.003, G" + n + " n 20.0, I" + n +
           " inlineStr '2025-03-04 10:00:00', J" + n + " inlineStr '止盈'\n";
}

}  // namespace

// A day's row and a week's rows go into a workbook a person has worked on: the program's sheets
// keep their bold header, frozen pane, column width, autofilter, validation and comment, get
// their rows and their dimension; every other part of the package is kept as it was stored,
// in its order, so the chart, the link, the defined name, the hidden sheet, the array formula
// and the number to its 17th digit are there, for this reader and for another one. A sheet the
// workbook lacks is added without disturbing the rest.
TEST(WorkbookEdit, APersonsWorkbookKeepsWhatTheyAddedThroughADayAndAWeek) {
    struct Case {
        const char* name;
        const char* file;
        std::vector<OwnSheet> own;
        std::function<void(const std::filesystem::path& logs, TaggedLog log)> write;
        std::vector<Rows> own_rows;  // each program sheet afterwards, as this reader shows it
        std::string second_reader;
    };
    const Clock clock = [] { return local_time(2025, 3, 10, 0, 0, 5); };
    const auto weekly = [&](const std::filesystem::path& logs, TaggedLog log) {
        auto monitor =
            std::make_shared<SymbolMonitor>(nullptr, nullptr, nullptr, nullptr, logs, clock);
        {
            std::lock_guard lock(monitor->guard);
            monitor->trade_history = {trade("BTCUSDT", "2025-03-04 10:00:00")};
        }
        WeeklyReportWorkbook(logs, std::move(log), clock)
            ._write_weekly_report(day(2025, 3, 3), day(2025, 3, 10), 1000.0, 1012.345, monitor);
    };
    const Rows summary = {{"'起始日期", "'结束日期"},
                          {"'2025-02-24", "'2025-03-02", "900.0"},
                          {"'2025-03-03", "'2025-03-09", "1000.0", "1012.35", "12.35", "1.23"}};
    const std::vector<std::string> detail = {
        "'2025-03-03 ~ 2025-03-09", "'BTCUSDT", "'多", "100.1", "110.0", "0.003", "20.0", "",
        "'2025-03-04 10:00:00",     "'止盈"};
    const Case cases[] = {
        {"a day's row",
         "fund_stats.xlsx",
         {{FundStatsWorkbook::sheet_name, {"日期", "保证金余额(USDT)"}, kEarlierDay}},
         [&](const std::filesystem::path& logs, TaggedLog log) {
             FundStatsWorkbook(logs, std::move(log), clock)
                 ._write_daily_fund_stats(day(2025, 3, 7), 1010.0, -2.5, Json::object());
         },
         {{{"'日期", "'保证金余额(USDT)"},
           {"'2025-03-06", "1000.5"},
           {"'2025-03-07", "1010.0", "-2.5", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0", "0.0",
            "0.0"}}},
         "kept 18 of 19 parts as stored, in order\n"
         "changed xl/worksheets/sheet1.xml compression 8 was 8\n"
         "untyped [] dangling []\n"
         "active 1\n"
         "name _xlnm._FilterDatabase 0 '资金变动统计'!$A$1:$B$2\n"
         "name Budget  我的!$B$1\n" +
             dressed("资金变动统计", "A1:L3") +
             "  row 1 spans=1:2: A1 s s=1 '日期', B1 s s=1 '保证金余额(USDT)'\n"
             "  row 2 spans=1:2: A2 s '2025-03-06', B2 n 1000.5\n"
             "  row 3: A3 inlineStr '2025-03-07', B3 n 1010.0, C3 n -2.5, D3 n 0.0, E3 n 0.0, "
             "F3 n 0.0, G3 n 0.0, H3 n 0.0, I3 n 0.0, J3 n 0.0, K3 n 0.0, L3 n 0.0\n" +
             kPersonsSheets},
        {"a week's rows",
         "weekly_report.xlsx",
         {{WeeklyReportWorkbook::summary_sheet, {"起始日期", "结束日期"}, kEarlierWeek},
          {WeeklyReportWorkbook::detail_sheet, {"所属周", "品种"}, kEarlierTrade}},
         weekly,
         {summary, {{"'所属周", "'品种"}, {"'2025-02-24 ~ 2025-03-02", "'EARLY"}, detail}},
         "kept 21 of 23 parts as stored, in order\n"
         "changed xl/worksheets/sheet1.xml compression 8 was 8\n"
         "changed xl/worksheets/sheet2.xml compression 8 was 8\n"
         "untyped [] dangling []\n"
         "active 2\n"
         "name _xlnm._FilterDatabase 1 '交易明细'!$A$1:$B$2\n"
         "name _xlnm._FilterDatabase 0 '周汇总'!$A$1:$B$2\n"
         "name Budget  我的!$B$1\n" +
             dressed("周汇总", "A1:F3") + kSummaryRows + dressed("交易明细", "A1:J3") +
             "  row 1 spans=1:2: A1 s s=1 '所属周', B1 s s=1 '品种'\n"
             "  row 2 spans=1:2: A2 s '2025-02-24 ~ 2025-03-02', B2 s 'EARLY'\n" +
             trade_row(3) + kPersonsSheets},
        {"a week's rows and the sheet for them",
         "weekly_report.xlsx",
         {{WeeklyReportWorkbook::summary_sheet, {"起始日期", "结束日期"}, kEarlierWeek}},
         weekly,
         {summary, {quoted(WeeklyReportWorkbook::detail_header()), detail}},
         "kept 15 of 19 parts as stored, in order\n"
         "changed [Content_Types].xml compression 8 was 8\n"
         "changed xl/_rels/workbook.xml.rels compression 8 was 8\n"
         "changed xl/worksheets/sheet1.xml compression 8 was 8\n"
         "changed xl/workbook.xml compression 8 was 8\n"
         "new xl/worksheets/sheet4.xml 8\n"
         "untyped [] dangling []\n"
         "active 1\n"
         "name _xlnm._FilterDatabase 0 '周汇总'!$A$1:$B$2\n"
         "name Budget  我的!$B$1\n" +
             dressed("周汇总", "A1:F3") + kSummaryRows + kPersonsSheets +
             "sheet 交易明细 visible\n"
             "  dimension\n"
             "  dimension ref=A1:J2\n"
             "  row 1: A1 inlineStr '所属周', B1 inlineStr '品种', C1 inlineStr '方向', D1 "
             "inlineStr "
             "'入场价', E1 inlineStr '出场价', F1 inlineStr '数量', G1 inlineStr '估算盈亏(USDT)', "
             "H1 inlineStr '开仓时间', I1 inlineStr '平仓时间', J1 inlineStr '平仓原因'\n" +
             trade_row(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        TaggedLines lines;
        const std::filesystem::path path = folder.logs() / c.file;
        write_persons_workbook(path, c.own);
        const std::filesystem::path before = folder.root() / "before.xlsx";
        std::filesystem::copy_file(path, before);

        c.write(folder.logs(), lines.log());

        ASSERT_EQ(lines.lines().size(), 1u);
        EXPECT_EQ(lines.lines()[0].substr(0, 7), "[blue] ");
        const Workbook book = read_workbook(path);
        std::vector<std::string> names;
        for (const OwnSheet& own : c.own)
            names.push_back(own.name);
        names.insert(names.end(), {"我的", "隐藏"});
        if (c.own_rows.size() > c.own.size())
            names.push_back(WeeklyReportWorkbook::detail_sheet);
        EXPECT_EQ(sheet_names(book), names);
        EXPECT_EQ(book.active, c.own.size());
        for (std::size_t i = 0; i < c.own_rows.size(); ++i) {
            const std::size_t at = i < c.own.size() ? i : names.size() - 1;
            EXPECT_EQ(shown(book.sheets[at]), c.own_rows[i]);
        }
        EXPECT_EQ(shown(book.sheets[c.own.size()]),
                  (Rows{{"0.30000000000000004", "1.0", "=SUM(A1:A2*B1:B2)|0.0",
                         "'https://example.com/plan"},
                        {"2.0", "3.0"}}));

        const std::optional<std::string> python = read_by_python(path, folder.root(), before);
        if (!python)
            continue;
        EXPECT_EQ(*python, c.second_reader);
    }
}

namespace {

const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// A package as another program may write it: one or two sheets whose XML is given, shared
// strings and, when given, more parts.
void write_plain_book(const std::filesystem::path& path, const std::vector<std::string>& sheets,
                      const std::vector<std::pair<std::string, std::string>>& more = {}) {
    std::string types =
        R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/>)"
        R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
        R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)";
    std::string book =
        std::string(R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns=")") + kMain +
        R"(" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
    std::string rels =
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
    std::vector<std::pair<std::string, std::string>> parts;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        types +=
            R"(<Override PartName="/xl/worksheets/sheet)" + n +
            R"(.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)";
        book += R"(<sheet name="S)" + n + R"(" sheetId=")" + n + R"(" r:id="rId)" + n + R"("/>)";
        rels +=
            R"(<Relationship Id="rId)" + n +
            R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet)" +
            n + R"(.xml"/>)";
        parts.emplace_back("xl/worksheets/sheet" + n + ".xml", sheets[i]);
    }
    parts.insert(
        parts.begin(),
        {{"[Content_Types].xml", types + "</Types>"},
         {"_rels/.rels",
          R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
         {"xl/workbook.xml", book + "</sheets></workbook>"},
         {"xl/_rels/workbook.xml.rels", rels + "</Relationships>"},
         {"xl/sharedStrings.xml",
          std::string(R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns=")") + kMain +
              R"("><si><t>日期</t></si><si><t>笔记</t></si></sst>)"}});
    parts.insert(parts.end(), more.begin(), more.end());
    write_package(path, parts);
}

std::string main_sheet(const std::string& inside) {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") +
           "\r\n<worksheet xmlns=\"" + kMain + "\">" + inside + "</worksheet>";
}

}  // namespace

// Rows go where a spreadsheet program reading the sheet expects them, however its XML is
// written: elements with a namespace prefix get new ones with that prefix, rows and cells
// without references keep their places, a formatted row below the last one in use takes the
// values into its cells (their style kept, the new ones in column order) and the rows after it
// stay after it, the dimension covers them; the other sheet's shared strings and the
// calculation chain are untouched.
TEST(WorkbookEdit, RowsGoWhereTheSheetsXmlPutsThem) {
    struct Case {
        const char* name;
        std::string sheet;
        std::string second_reader;  // of the edited sheet, after its name
    };
    const Case cases[] = {
        {"names with a prefix",
         std::string(R"(<?xml version="1.0" encoding="UTF-8"?><x:worksheet xmlns:x=")") + kMain +
             R"("><x:dimension ref="A1:B1"/><x:sheetData><x:row r="1"><x:c r="A1" t="s"><x:v>0</x:v></x:c>)"
             R"(<x:c r="B1"><x:v>1</x:v></x:c></x:row></x:sheetData></x:worksheet>)",
         "  dimension\n"
         "  dimension ref=A1:E2\n"
         "  row 1: A1 s '日期', B1 n 1.0\n"
         "  row 2: A2 inlineStr '新', B2 n 0.30000000000000004, D2 inlineStr ' 空格 ', E2 b 1\n"},
        {"rows and cells without references",
         main_sheet(R"(<sheetData><row><c t="s"><v>0</v></c><c><v>1</v></c></row>)"
                    R"(<row><c><v>2</v></c></row></sheetData>)"),
         "  dimension\n"
         "  dimension ref=A1:E3\n"
         "  row 1: A1 s '日期', B1 n 1.0\n"
         "  row 2: A2 n 2.0\n"
         "  row 3: A3 inlineStr '新', B3 n 0.30000000000000004, D3 inlineStr ' 空格 ', E3 b 1\n"},
        {"a formatted row below the last in use",
         main_sheet(
             R"(<dimension ref="A1:M9"/><sheetData><row r="1" spans="1:1"><c r="A1" t="s"><v>0</v></c></row>)"
             R"(<row r="2" spans="1:13" ht="20" customHeight="1"><c r="A2" s="1"/><c r="M2" s="1"/></row>)"
             R"(<row r="9"><c r="A9" s="1"/></row></sheetData><pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>)"),
         "  dimension pageMargins\n"
         "  dimension ref=A1:M9\n"
         "  row 1 spans=1:1: A1 s '日期'\n"
         "  row 2 customHeight=1 ht=20: A2 inlineStr s=1 '新', B2 n 0.30000000000000004, "
         "D2 inlineStr ' 空格 ', E2 b 1, M2 n s=1 None\n"
         "  row 9: A9 n s=1 None\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto path = folder.root() / "book.xlsx";
        const auto before = folder.root() / "before.xlsx";
        write_plain_book(
            path,
            {c.sheet,
             main_sheet(
                 R"(<sheetData><row r="1"><c r="A1" t="s"><v>1</v></c><c r="B1"><f>S1!B1*2</f><v>2</v></c></row></sheetData>)")},
            {{"xl/calcChain.xml",
              std::string(R"(<?xml version="1.0" encoding="UTF-8"?><calcChain xmlns=")") + kMain +
                  R"("><c r="B1" i="2"/></calcChain>)"}});
        std::filesystem::copy_file(path, before);

        WorkbookEdit edit(path);
        edit.workbook().sheets[0].append_row(
            {std::string("新"), 0.30000000000000004, CellValue{}, std::string(" 空格 "), true});
        edit.save(path);

        const Workbook book = read_workbook(path);
        EXPECT_EQ(shown(book.sheets[1]), (Rows{{"'笔记", "=S1!B1*2|2.0"}}));
        const std::optional<std::string> python = read_by_python(path, folder.root(), before);
        if (!python)
            continue;
        EXPECT_EQ(*python,
                  "kept 7 of 8 parts as stored, in order\n"
                  "changed xl/worksheets/sheet1.xml compression 8 was 8\n"
                  "untyped [] dangling []\n"
                  "active 0\n"
                  "sheet S1 visible\n" +
                      c.second_reader +
                      "sheet S2 visible\n"
                      "  \n"
                      "  row 1: A1 s '笔记', B1 n =S1!B1*2 2.0\n");
    }
}
