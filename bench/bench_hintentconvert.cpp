// Cost of turning 1 MB of JSON and of XML into CHIntent trees and back, each figure printed
// beside the bare parser over the same text in the same run, so the ratio is what the tree
// building adds on top of the parser it stands on.
#include <QString>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hintent.h"

namespace {

constexpr int kTargetBytes = 1 << 20;
constexpr int kRounds = 21;

// One measured operation. release frees what the previous call produced, outside the timed part,
// so that no figure includes tearing down an earlier result.
struct Measure {
    const char* label;
    std::function<void()> work;
    std::function<void()> release;
    std::vector<double> times;

    double minimum() const { return *std::min_element(times.begin(), times.end()); }
    double median() const
    {
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

// Runs the operations in turn, round after round, so that the load of a shared machine falls on
// all of them alike; the first measure is the bare parser that the others are compared with.
void runRounds(std::vector<Measure>& measures)
{
    for (int round = 0; round < kRounds; ++round) {
        for (Measure& measure : measures) {
            if (measure.release)
                measure.release();
            const auto start = std::chrono::steady_clock::now();
            measure.work();
            const auto end = std::chrono::steady_clock::now();
            measure.times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
    }
    const Measure& bare = measures.front();
    std::printf("  %-42s %10s %10s %8s %8s\n", "", "min ms", "median ms", "min x", "median x");
    for (const Measure& measure : measures) {
        std::printf("  %-42s %10.2f %10.2f %7.2fx %7.2fx\n", measure.label, measure.minimum(), measure.median(),
                    measure.minimum() / bare.minimum(), measure.median() / bare.median());
    }
}

// A management processor's collection of component inventories, as its REST interface lists it.
QString makeJson()
{
    QString text = QStringLiteral("{\"@odata.id\":\"/rest/v1/Systems/1/FirmwareInventory\",\"Members\":[");
    for (int i = 0; text.size() < kTargetBytes; ++i) {
        if (i > 0)
            text += QLatin1Char(',');
        text += QStringLiteral("{\"@odata.id\":\"/rest/v1/Systems/1/FirmwareInventory/%1\",\"Id\":%1,"
                               "\"Name\":\"Component %1 \\\"NIC\\\" firmware\",\"Version\":\"4.%2.%3\","
                               "\"SizeBytes\":%4,\"Ratio\":%5,\"Updateable\":%6,"
                               "\"Status\":{\"Health\":\"OK\",\"State\":\"Enabled\"},"
                               "\"Targets\":[\"slot%1\",\"bay%2\"],\"Lanes\":[1,2,4,8]}")
                    .arg(i)
                    .arg(i % 97)
                    .arg(i % 13)
                    .arg(qlonglong(1700000000000) + i)
                    .arg(0.125 * (i % 8))
                    .arg(i % 2 ? QStringLiteral("true") : QStringLiteral("false"));
    }
    text += QStringLiteral("]}");
    return text;
}

// The update engine's execution report: one node element per host with its components.
void writeReport(QString& out)
{
    QXmlStreamWriter writer(&out);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("report"));
    writer.writeAttribute(QStringLiteral("version"), QStringLiteral("2.1"));
    for (int i = 0; out.size() < kTargetBytes; ++i) {
        writer.writeStartElement(QStringLiteral("node"));
        writer.writeAttribute(QStringLiteral("name"), QStringLiteral("esx%1.lab.local").arg(i));
        writer.writeTextElement(QStringLiteral("code"), QString::number(i % 5));
        writer.writeTextElement(QStringLiteral("message"), QStringLiteral("Deployed & verified <%1>").arg(i));
        for (int c = 0; c < 4; ++c) {
            writer.writeStartElement(QStringLiteral("component"));
            writer.writeAttribute(QStringLiteral("revision"), QStringLiteral("%1.%2").arg(c).arg(i % 50));
            writer.writeCharacters(QStringLiteral("component-%1").arg(c));
            writer.writeEndElement();
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndDocument();
}

int benchJson()
{
    const QString json = makeJson();
    const std::string utf8 = json.toStdString();
    std::printf("JSON document: %zu bytes\n", utf8.size());

    Json::Value parsed;
    HSharedPtr tree = CHIntent::toHIntentFromJson(json);
    if (tree.isNull()) {
        std::printf("tree conversion failed\n");
        return 1;
    }
    HSharedPtr measured;
    QString written;
    std::string bareWritten;
    std::vector<Measure> measures = {
        {"bare jsoncpp parse (Json::Reader)",
         [&] {
             Json::Reader reader;
             if (!reader.parse(utf8, parsed, false))
                 std::printf("bare parse failed\n");
         },
         [&] { parsed = Json::Value(); }, {}},
        {"toHIntentFromJson (parse + tree)", [&] { measured = CHIntent::toHIntentFromJson(json); },
         [&] { measured.reset(); }, {}},
        {"toJsonFromHIntent (tree -> text)", [&] { written = tree->toJsonFromHIntent(); }, {}, {}},
        {"bare jsoncpp write (StreamWriter)",
         [&] {
             Json::StreamWriterBuilder builder;
             builder["indentation"] = "";
             bareWritten = Json::writeString(builder, parsed);
         },
         {}, {}},
    };
    runRounds(measures);
    std::printf("  (%lld members read, %d characters written)\n", tree->lcount(QStringLiteral("Members")),
                written.size());
    return measured.isNull() ? 1 : 0;
}

int benchXml()
{
    QString xml;
    writeReport(xml);
    std::printf("XML report: %d characters\n", xml.size());

    HSharedPtr tree = CHIntent::toHIntentFromNormalXML(xml);
    if (tree.isNull()) {
        std::printf("tree conversion failed\n");
        return 1;
    }
    const QString objectText = tree->toXml(false);
    int elements = 0;
    HSharedPtr measured;
    HSharedPtr objectTree;
    QString written;
    QString objectWritten;
    std::vector<Measure> measures = {
        {"bare QXmlStreamReader pass",
         [&] {
             QXmlStreamReader reader(xml);
             int count = 0;
             while (!reader.atEnd()) {
                 if (reader.readNext() == QXmlStreamReader::StartElement)
                     ++count;
             }
             if (reader.hasError())
                 std::printf("bare pass failed\n");
             elements = count;
         },
         {}, {}},
        {"toHIntentFromNormalXML (parse + tree)", [&] { measured = CHIntent::toHIntentFromNormalXML(xml); },
         [&] { measured.reset(); }, {}},
        {"toXml(true) (tree -> plain XML)", [&] { written = tree->toXml(true); }, {}, {}},
        {"bare QXmlStreamWriter write of the report",
         [&] {
             QString out;
             writeReport(out);
         },
         {}, {}},
    };
    runRounds(measures);
    // The object form of the same tree is almost four times as long; it runs on its own so that
    // its much larger allocations do not disturb the figures above.
    std::printf("  object form of the same tree:\n");
    std::vector<Measure> objectMeasures = {
        {"bare QXmlStreamReader pass (object XML)",
         [&] {
             QXmlStreamReader reader(objectText);
             while (!reader.atEnd())
                 reader.readNext();
         },
         {}, {}},
        {"toXml(false) (tree -> object XML)", [&] { objectWritten = tree->toXml(false); }, {}, {}},
        {"toHIntent (object XML -> tree)", [&] { objectTree = CHIntent::toHIntent(objectText); },
         [&] { objectTree.reset(); }, {}},
    };
    runRounds(objectMeasures);
    std::printf("  (%d elements, %lld nodes read, %d characters of plain and %d of object XML written)\n",
                elements, tree->lcount(QStringLiteral("node")), written.size(), objectWritten.size());
    return measured.isNull() || objectTree.isNull() ? 1 : 0;
}

} // namespace

int main()
{
    std::printf("%d interleaved rounds; ratios against the bare parse of the same text\n", kRounds);
    const int json = benchJson();
    const int xml = benchXml();
    return json || xml;
}
