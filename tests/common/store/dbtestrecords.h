#ifndef KYTESXI_TESTS_DBTESTRECORDS_H
#define KYTESXI_TESTS_DBTESTRECORDS_H

// Record classes that exist only for the object-store tests; test_hintentsave.cpp registers them.

#include "hintent.h"
#include "hintentinheritor.h"

// The h_id a record holds.
inline qlonglong idOf(const CHIntent& record)
{
    bool ok = false;
    return record.gll(QStringLiteral("h_id"), ok);
}

// A leaf record with a unique serial.
class CDbtPart : public CHIntentInheritor
{
public:
    CDbtPart()
    {
        setName(QStringLiteral("CDbtPart"));
        addModifyMember(QStringLiteral("serial"), QString());
        addModifyMember(QStringLiteral("weight"), 0.0);
        addModifyMember(QStringLiteral("tags"), QStringList());
        addPrimaryKey(QStringLiteral("serial"));
        enableActiveRecord();
    }
    CDbtPart(const CDbtPart&) = default;
    ~CDbtPart() override = default;
    CDbtPart* clone() const override { return new CDbtPart(*this); }
    CDbtPart* instance() const override { return new CDbtPart(); }

    static CDbtPart make(const QString& serial, double weight)
    {
        CDbtPart part;
        part.amm(QStringLiteral("serial"), serial);
        part.amm(QStringLiteral("weight"), weight);
        return part;
    }
};

// A list element that holds records of its own, so that trees are three levels deep.
class CDbtItem : public CHIntentInheritor
{
public:
    CDbtItem()
    {
        setName(QStringLiteral("CDbtItem"));
        addModifyMember(QStringLiteral("label"), QString());
        addModifyMember(QStringLiteral("position"), 0);
        addModifyMember(QStringLiteral("parts"), HIntentList(), false);
        enableActiveRecord();
    }
    CDbtItem(const CDbtItem&) = default;
    ~CDbtItem() override = default;
    CDbtItem* clone() const override { return new CDbtItem(*this); }
    CDbtItem* instance() const override { return new CDbtItem(); }

    static CDbtItem make(const QString& label, int position)
    {
        CDbtItem item;
        item.amm(QStringLiteral("label"), label);
        item.amm(QStringLiteral("position"), position);
        return item;
    }
};

// A node-like record: every scalar and list kind, one child and a list of children.
class CDbtHost : public CHIntentInheritor
{
public:
    CDbtHost()
    {
        setName(QStringLiteral("CDbtHost"));
        addModifyMember(QStringLiteral("host_id"), QString());
        addModifyMember(QStringLiteral("state"), 1);
        addModifyMember(QStringLiteral("enabled"), true);
        addModifyMember(QStringLiteral("ratio"), 0.5);
        addModifyMember(QStringLiteral("names"), QStringList());
        addModifyMember(QStringLiteral("codes"), IntList());
        addModifyMember(QStringLiteral("levels"), DoubleList());
        addModifyMember(QStringLiteral("switches"), BoolList());
        CDbtPart part;
        addModifyMember(QStringLiteral("part"), &part, true);
        addModifyMember(QStringLiteral("items"), HIntentList(), false);
        addPrimaryKey(QStringLiteral("host_id"));
        enableActiveRecord();
    }
    CDbtHost(const CDbtHost&) = default;
    ~CDbtHost() override = default;
    CDbtHost* clone() const override { return new CDbtHost(*this); }
    CDbtHost* instance() const override { return new CDbtHost(); }

    // Appends the items "first" (holding the parts "<id>-sub1" and "<id>-sub2") and "second",
    // so that the tree is three levels deep.
    void appendSampleItems(const QString& id)
    {
        CDbtItem first = CDbtItem::make(QStringLiteral("first"), 1);
        CDbtPart sub1 = CDbtPart::make(id + QStringLiteral("-sub1"), 1.0);
        CDbtPart sub2 = CDbtPart::make(id + QStringLiteral("-sub2"), 2.0);
        first.append(QStringLiteral("parts"), &sub1, true);
        first.append(QStringLiteral("parts"), &sub2, true);
        CDbtItem second = CDbtItem::make(QStringLiteral("second"), 2);
        append(QStringLiteral("items"), &first, true);
        append(QStringLiteral("items"), &second, true);
    }
};

// A flat record keyed by a text that comes from outside, with a list of items (registered by
// test_hintentquery.cpp).
class CDbtNode : public CHIntentInheritor
{
public:
    CDbtNode()
    {
        setName(QStringLiteral("CDbtNode"));
        addModifyMember(QStringLiteral("node_id"), QString());
        addModifyMember(QStringLiteral("state"), 0);
        addModifyMember(QStringLiteral("label"), QString());
        addModifyMember(QStringLiteral("enabled"), false);
        addModifyMember(QStringLiteral("items"), HIntentList(), false);
        addPrimaryKey(QStringLiteral("node_id"));
        enableActiveRecord();
    }
    CDbtNode(const CDbtNode&) = default;
    ~CDbtNode() override = default;
    CDbtNode* clone() const override { return new CDbtNode(*this); }
    CDbtNode* instance() const override { return new CDbtNode(); }

    static CDbtNode make(const QString& id, int state, const QString& label = QString())
    {
        CDbtNode node;
        node.amm(QStringLiteral("node_id"), id);
        node.amm(QStringLiteral("state"), state);
        node.amm(QStringLiteral("label"), label);
        return node;
    }
};

// Refers to a node by its id (registered by test_hintentjoin.cpp).
class CDbtPeer : public CHIntentInheritor
{
public:
    CDbtPeer()
    {
        setName(QStringLiteral("CDbtPeer"));
        addModifyMember(QStringLiteral("peer_id"), QString());
        addModifyMember(QStringLiteral("node_ref"), QString());
        addModifyMember(QStringLiteral("note"), QString());
        addPrimaryKey(QStringLiteral("peer_id"));
        enableActiveRecord();
    }
    CDbtPeer(const CDbtPeer&) = default;
    ~CDbtPeer() override = default;
    CDbtPeer* clone() const override { return new CDbtPeer(*this); }
    CDbtPeer* instance() const override { return new CDbtPeer(); }
};

#endif
