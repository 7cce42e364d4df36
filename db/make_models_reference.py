#!/usr/bin/env python3
"""Writes db/models_reference.sql: the standard models set of this version as INSERT statements.

The tables below are the reference content; the .sql file is what gets committed and run.
Usage: make_models_reference.py [OUTPUT]   (default: models_reference.sql beside this script)
"""
import os
import sys

# Titles by GROUP_MODELS, blanks exactly as stored (84 and 85 end with one; 24, 77, 78 hold two in a row).
TITLES = {
    1: [
        (1, "НОТАРИАЛЕН АКТ ЗА ПРОДАЖБА НА НЕДВИЖИМ ИМОТ"),
        (2, "НОТАРИАЛЕН АКТ ЗА ДАРЕНИЕ НА НЕДВИЖИМ ИМОТ"),
        (3, "НОТАРИАЛЕН АКТ ЗА ЗАМЯНА НА НЕДВИЖИМИ ИМОТИ"),
        (4, "НОТАРИАЛЕН АКТ ЗА ПРЕХВЪРЛЯНЕ СРЕЩУ ИЗДРЪЖКА И ГЛЕДАНЕ"),
        (5, "ДОГОВОР ЗА ДОБРОВОЛНА ДЕЛБА НА ИМОТ"),
        (6, "КОНСТАТИВЕН НОТАРИАЛЕН АКТ ПО ДОКУМЕНТИ"),
        (7, "КОНСТАТИВЕН НОТАРИАЛЕН АКТ ПО ОБСТ. ПРОВЕРКА"),
        (8, "НОТАРИАЛЕН АКТ ПО ЖСК"),
        (9, "ДОГОВОР ЗА УЧРЕДЯВАНЕ НА ДОГОВОРНА ИПОТЕКА"),
        (10, "НОТАРИАЛЕН АКТ ЗА УЧРЕДЯВАНЕ НА ПРАВО НА СТРОЕЖ"),
        (11, "НОТАРИАЛЕН АКТ ЗА УЧРЕДЯВАНЕ ПРАВО НА ПОЛЗВАНЕ"),
        (12, "КОНСТАТИВЕН НОТАРИАЛЕН АКТ ПО РЕГУЛАЦИЯ"),
        (13, "АКТ ЗА ПОПРАВКА НА АКТ, ПОДЛЕЖАЩ НА ВПИСВАНЕ"),
        (15, "ДЕКЛАРАЦИЯ ЗА ОТКАЗ ОТ ПРАВО НА ПОЛЗВАНЕ"),
        (16, "МОЛБА ЗА ВПИСВАНЕ НА ЗАКОННА ИПОТЕКА"),
        (17, "НОТАРИАЛЕН АКТ ЗА ПРОДАЖБА ПРАВО НА СТРОЕЖ ВЪРХУ НЕДВИЖИМ ИМОТ"),
        (18, "НОТАРИАЛЕН АКТ ЗА УЧРЕДЯВАНЕ ПРАВО НА ПОЛЗВАНЕ ВЪРХУ НЕДВИЖИМ ИМОТ"),
        (19, "НОТАРИАЛЕН АКТ ЗА УЧРЕДЯВАНЕ ПРАВО НА ПОЛЗУВАНЕ И ДАРЕНИЕ НА НЕДВИЖИМ ИМОТ"),
        (20, "ДОГОВОР ЗА ПРОДАЖБА НА НАСЛЕДСТВО"),
        (70, "ДОГОВОР ЗА АРЕНДА"),
        (71, "ДОГОВОР ЗА НАЕМ СЪС СРОК НАД 1 ГОДИНА"),
        (73, "ДОГОВОР ЗА ПРОДАЖБА НА ПРЕДПР. С НЕДВ. ИМОТИ В АКТИВИТЕ"),
        (74, "ДОГОВОР ЗА ЦЕСИЯ С НЕДВИЖИМИ ИМОТИ"),
        (84, "ДОГОВОР ЗА ПРАВО НА ПРЕМИНАВАНЕ ПРЕЗ ЧУЖД ПОЗЕМЛЕН ИМОТ (ЧЛ.192 ЗУТ) "),
        (85, "НОТАРИАЛЕН АКТ ЗА ПРАВО НА ПРЕМИНАВАНЕ ПРЕЗ ЧУЖД ПОЗЕМЛЕН ИМОТ (ЧЛ.192 ЗУТ) "),
        (86, "ДОГОВОР ЗА ПРАВО НА ПРОКАРВАНЕ НА ОТКЛОНЕНИЯ ОТ ОБЩИ МРЕЖИ И СЪОРЪЖЕНИЯ НА ТЕХНИЧЕСКА ИНФРАСТРУКТУРА"),
        (89, "КОНСТАТИВЕН НОТАРИАЛЕН АКТ ПО ОБСТ. ПРОВЕРКА (С ДЕЛО)"),
        (93, "ДЕКЛАРАЦИЯ ЗА ОТКАЗ ОТ ВЕЩНИ ПРАВА"),
        (94, "АНЕКС КЪМ ДОГОВОР ЗА АРЕНДА"),
        (95, "АНЕКС КЪМ ДОГОВОР ЗА НАЕМ СЪС СРОК НАД ЕДНА ГОДИНА"),
        (100, "МОЛБА ЗА ПОДНОВЯВАНЕ ВПИСВАНЕТО НА ИПОТЕКА"),
        (103, "БРАЧЕН ДОГОВОР"),
        (105, "ДЕКЛАРАЦИЯ ЗА ОТКАЗ ОТ ПРАВО НА СОБСТВЕНОСТ ПО ЧЛ. 100 ОТ ЗАКОНА ЗА СОБСТВЕНОСТТА"),
        (106, "НОТАРИАЛЕН АКТ ЗА ДЕЛБА НА НЕДВИЖИМИ ИМОТИ"),
        (108, "НОТАРИАЛЕН АКТ ЗА ДОБРОВОЛНА ДЕЛБА НА НЕДВИЖИМ ИМОТ"),
        (109, "НОТАРИАЛЕН АКТ ЗА УЧРЕДЯВАНЕ НА ДОГОВОРНА ИПОТЕКА"),
    ],
    2: [
        (21, "УДОСТОВЕРЯВАНЕ НА СЪДЪРЖАНИЕ"),
        (22, "НОТАРИАЛНА ПОКАНА"),
        (23, "ПРОТЕСТ ПО ЗАПИС НА ЗАПОВЕД"),
        (24, "УДОСТОВЕРЯВАНЕ ЗА ЯВЯВАНЕ  ИЛИ НЕЯВЯВАНЕ"),
        (87, "ПРОТЕСТ ПО МЕНИТЕЛНИЦА"),
        (88, "УДОСТОВЕРЯВАНЕ НА ПОДПИС И СЪДЪРЖАНИЕ - ПЪЛНОМОЩНО ЗА НЕДВИЖИМ ИМОТ"),
        (97, "УДОСТОВЕРЯВАНЕ НА ПОДПИС И СЪДЪРЖАНИЕ - ДОГОВОР ЗА ПРОДАЖБА НА ДРУЖЕСТВЕНИ ДЯЛОВЕ"),
        (98, "УДОСТОВЕРЯВАНЕ НА ПОДПИС И СЪДЪРЖАНИЕ - ДОГОВОР ЗА ПРОДАЖБА НА ПРЕДПРИЯТИЕ"),
        (99, "УДОСТОВЕРЯВАНЕ НА ПОДПИС И СЪДЪРЖАНИЕ - ПРОТОКОЛ ОТ ОБЩО СЪБРАНИЕ НА СЪДРУЖНИЦИТЕ"),
        (101, "УДОСТОВЕРЯВАНЕ НА ПОДПИС И СЪДЪРЖАНИЕ - ДОГОВОР ЗА НАЕМ СЪС СРОК НАД 1 ГОДИНА"),
        (102, "УДОСТОВЕРЯВАНЕ НА ПОДПИС И СЪДЪРЖАНИЕ - ДОГОВОР ЗА АРЕНДА"),
        (115, "УДОСТОВЕРЯВАНЕ НА ПОДПИС И СЪДЪРЖАНИЕ - ПЪЛНОМОЩНО ЗА ПРИДОБИВАНЕ/РАЗПОРЕЖДАНЕ С ДРУЖЕСТВЕНИ ДЯЛОВЕ"),
    ],
    3: [
        (25, "УДОСТОВЕРЯВАНЕ НА ДАТА"),
        (26, "УДОСТОВЕРЯВАНЕ НА ПОДПИС"),
        (27, "УДОСТОВЕРЯВАНЕ ВЕРНОСТТА НА ПРЕПИС"),
        (28, "ДОГОВОР ЗА ПРОДАЖБА НА МПС"),
        (29, "ПЪЛНОМОЩНО ЗА НЕДВИЖИМ ИМОТ"),
        (30, "ПЪЛНОМОЩНО"),
        (31, "ДЕКЛАРАЦИЯ"),
        (33, "ДОГОВОР ЗА НАЕМ"),
        (34, "ДОГОВОР ЗА ЗАЕМ"),
        (35, "ДОГОВОР ЗА ПРОДАЖБА НА ДРУЖЕСТВЕНИ ДЯЛОВЕ"),
        (36, "ДОГОВОР ЗА ДАРЕНИЕ НА МПС"),
        (37, "МОЛБА-СЪГЛАСИЕ (ДЕКЛАРАЦИЯ) ЗА ЗАЛИЧАВАНЕ НА ИПОТЕКА"),
        (38, "СПРАВКА ПО РЕГИСТЪР"),
        (39, "ПРЕДВАРИТЕЛЕН ДОГОВОР ЗА ПОКУПКО-ПРОДАЖБА НА НЕДВИЖИМ ИМОТ"),
        (40, "ОБРАЗУВАНЕ НА НОТ. ДЕЛО ЗА ОБСТОЯТЕЛСТВЕНА ПРОВЕРКА"),
        (58, "ДЕКЛАРАЦИЯ ЗА СЪГЛАСИЕ ДЕТЕ ДА ПЪТУВА В ЧУЖБИНА"),
        (59, "ДЕКЛАРАЦИЯ ЗА ПРИПОЗНАВАНЕ НА ДЕТЕ (ЧЛ.64 СК)"),
        (60, "ДЕКЛАРАЦИЯ, ЧЕ ДАДЕНО СЪГЛАСИЕ ЗА ОСИНОВЯВАНЕ НА ДЕТЕ НЕ Е ОВЪРЗАНО С МАТЕРИАЛНА ОБЛАГА-ЧЛ.54 (6) СК"),
        (61, "ДЕКЛАРАЦИЯ ЗА ПРИЗНАВАНЕ РЕШЕНИЯ НА ЧУЖДЕСТРАНЕН СЪД"),
        (62, "ДЕКЛАРАЦИЯ ЗА СЪГЛАСИЕ И ОБРАЗЕЦ ОТ ПОДПИСА НА ПРЕДСТАВЛЯВАЩ ТЪРГОВСКО ДРУЖЕСТВО"),
        (63, "ДОГОВОР ЗА ВЪЗЛАГАНЕ НА УПРАВЛЕНИЕ НА ТЪРГОВСКО ДРУЖЕСТВО"),
        (64, "ДОГОВОР ЗА ОСОБЕН ЗАЛОГ"),
        (65, "ДОГОВОР ЗА УЧРЕДЯВАНЕ НА МОРСКА ИПОТЕКА"),
        (66, "МОРСКИ ПРОТЕСТ"),
        (69, "ПЪЛНОМОЩНО ЗА РАЗПОРЕЖДАНЕ С БАНКОВИ СМЕТКИ"),
        (75, "ЗАВЕРКА НА ПОДПИС НА ЗАЯВЛЕНИЕ ЗА ВПИСВАНЕ НА ОСОБЕН ЗАЛОГ"),
        (76, "ЗАВЕРКА НА ПОДПИС НА СЪГЛАСИЕ ЗА ЗАЛИЧАВАНЕ НА ВПИСВАНЕТО НА ОСОБЕН ЗАЛОГ"),
        (77, "ЗАВЕРКА НА ПОДПИС НА ДЕКЛАРАЦИЯ ПО ЧЛ. 264 АЛ. 1  ДОПК"),
        (78, "ЗАВЕРКА НА ПОДПИС НА ДЕКЛАРАЦИЯ ПО ЧЛ. 264 АЛ. 2  ДОПК"),
        (79, "ЗАВЕРКА НА ПОДПИС НА ДЕКЛАРАЦИЯ ПО ЧЛ. 25 ЗННД"),
        (80, "ДОГОВОР ЗА ПРОДАЖБА НА ПРЕДПРИЯТИЕ"),
        (81, "ДОГОВОР ЗА ЗАЛОГ"),
        (82, "ДОГОВОР ЗА УЧРЕДЯВАНЕ НА ЗАЛОГ НА ПРЕДПРИЯТИЕ"),
        (83, "ДОГОВОР ЗА ЦЕСИЯ"),
        (90, "ДЕКЛАРАЦИЯ СПРАВКА НБДН"),
        (91, "ДЕКЛАРАЦИЯ ПО ЧЛ. 33 ОТ ЗС"),
        (92, "ДЕКЛАРАЦИЯ ПО ЧЛ. 26 ОТ СК"),
        (96, "ПРОТОКОЛ ОТ ОБЩО СЪБРАНИЕ НА СЪДРУЖНИЦИТЕ"),
        (104, "ДОГОВОР ЗА ЗАМЯНА НА МПС"),
        (107, "ДОГОВОР ЗА ПОДДРЪЖКА И УПРАВЛЕНИЕ НА ОБЩИТЕ ЧАСТИ В КОМПЛЕКС ОТ ЗАТВОРЕН ТИП"),
        (110, "ДОГОВОР ЗА ДЕЛБА НА МПС"),
        (111, "ПРЕУПЪЛНОМОЩАВАНЕ"),
        (112, "ПЪЛНОМОЩНО ЗА РАЗПОРЕЖДАНЕ/ПРИДОБИВАНЕ НА МПС"),
        (113, "ДЕКЛАРАЦИЯ ЗА СЪГЛАСИЕ ЗА ВПИСВАНЕ НА ОСОБЕН ЗАЛОГ"),
        (114, "ПЪЛНОМОЩНО ЗА ПРИДОБИВАНЕ/РАЗПОРЕЖДАНЕ С ДРУЖЕСТВЕНИ ДЯЛОВЕ"),
    ],
    4: [
        (42, "ДОКУМЕНТИ ЗА СЪХРАНЕНИЕ - ДЕПОЗИРАНЕ"),
        (43, "ДОКУМЕНТИ ЗА СЪХРАНЕНИЕ - ВРЪЩАНЕ"),
        (44, "САМОРЪЧНО ЗАВЕЩАНИЕ - ОТТЕГЛЯНЕ"),
        (45, "САМОРЪЧНО ЗАВЕЩАНИЕ - ОБЯВЯВАНЕ"),
        (46, "САМОРЪЧНО ЗАВЕЩАНИЕ - ДЕПОЗИРАНЕ"),
        (47, "ПРЕПИС ОТ САМОРЪЧНО ЗАВЕЩАНИЕ С НЕДВИЖИМ ИМОТ"),
        (48, "ПРИЕМАТЕЛЕН ПРОТОКОЛ ЗА СЪХРАНИЕ"),
        (49, "ПРЕДАВАТЕЛЕН ПРОТОКОЛ"),
        (50, "ПРИЕМАТЕЛЕН ПРОТОКОЛ ЗА СЪХРАНЕНИЕ НА ПАРИ"),
    ],
    5: [
        (51, "ОТМЯНА НА НОТАРИАЛНО ЗАВЕЩАНИЕ"),
        (52, "НОТАРИАЛНО ЗАВЕЩАНИЕ НА НЕДВИЖИМ ИМОТ"),
        (55, "АКТ ЗА НОТАРИАЛНО ЗАВЕЩАНИЕ"),
    ],
    6: [
        (56, "ПОСТАНОВЛЕНИЯ ПО ОБСТОЯТЕЛСТВЕНИ ПРОВЕРКИ"),
        (57, "ОТКАЗ ДА СЕ ИЗВЪРШИ УДОСТОВЕРЯВАНЕ ПО ОБСТ. ПРОВЕРКА"),
    ],
}

# (HAS_DELO, GROUP_DELO, GEN_DELO, HAS_TOMAKT, GROUP_TOMAKT, GEN_TOMAKT, GEN_ZAVID, MULTIPLE) -> models
FLAG_COMBINATIONS = [
    ((0, None, 0, 0, None, 0, 0, 0), [25, 26, 27, 28, 29, 30, 31, 33, 34, 35, 36, 37, 38, 39, 49, 58, 59, 60, 61,
                                      62, 63, 64, 65, 69, 75, 76, 77, 78, 79, 80, 81, 82, 83, 90, 91, 92, 93, 96,
                                      104, 106, 110, 111, 112, 113, 114]),
    ((1, 1, 1, 1, 1, 1, 0, 0), [1, 2, 3, 4, 6, 8, 9, 10, 11, 12, 13, 17, 18, 19, 85, 89, 103, 108, 109]),
    ((0, None, 0, 1, 1, 1, 0, 0), [5, 15, 16, 20, 70, 71, 73, 74, 84, 86, 94, 95, 100, 105, 107]),
    ((0, None, 0, 0, None, 0, 0, 1), [88, 97, 98, 99, 101, 102, 115]),
    ((0, None, 0, 1, 3, 1, 0, 0), [21, 22, 23, 24, 66, 87]),
    ((1, 1, 1, 0, None, 0, 0, 0), [40, 56, 57]),
    ((1, 2, 1, 0, None, 0, 1, 0), [42, 46, 50]),
    ((1, 2, 1, 1, 2, 1, 1, 0), [51, 52, 55]),
    ((1, 2, 0, 0, None, 0, 0, 0), [44, 45]),
    ((1, 1, 0, 1, 1, 1, 0, 0), [7]),
    ((1, 2, 0, 0, None, 0, 1, 0), [43]),
    ((1, 2, 0, 1, 1, 1, 0, 0), [47]),
    ((0, None, 0, 0, None, 0, 1, 0), [48]),
]

DOCUMENT = {
    1: 38, 2: 33, 4: 35, 5: 10, 9: 34, 11: 36, 13: 37, 15: 3, 18: 36, 28: 13, 29: 28, 33: 11, 34: 12, 36: 54,
    37: 17, 39: 21, 58: 7, 59: 6, 62: 20, 69: 23, 70: 9, 71: 11, 77: 40, 78: 43, 79: 39, 90: 46, 104: 56,
}

CHAMBER_REG = {
    29: 1, 35: 4, 44: 2, 45: 2, 46: 2, 47: 2, 62: 4, 64: 5, 69: 6, 75: 5, 76: 5, 80: 4, 96: 4, 112: 7, 113: 5,
    114: 4,
}

TYPESTAMP = {21: "SADAR", 25: "DATA", 27: "PREPIS"}
TYPESTAMP.update({model: "PODPIS" for model in [26, 28, 29, 30, 31, 33, 34, 35, 36, 70, 71, 77, 78, 79, 80, 90,
                                                91, 92, 96, 103, 110, 111, 112, 113, 114]})

PREPIS = {27: "ОРИГИНАЛ"}

# Model -> SIDE of NR 1, NR 2, ...
SIDES = {
    1: [2, 1], 2: [18, 19], 15: [5], 21: [6], 25: [6], 27: [6], 28: [2, 1], 29: [3, 4], 30: [3, 4], 31: [5],
    33: [21, 22], 34: [28, 45], 36: [18, 19], 58: [5], 59: [5], 60: [5], 61: [5], 62: [5], 69: [3, 4],
    70: [76, 75], 71: [21, 22], 77: [5], 78: [5], 79: [5], 91: [5], 92: [5], 93: [5], 94: [76, 75], 95: [21, 22],
    100: [8], 104: [30, 30], 105: [5], 111: [3, 4], 112: [3, 4], 113: [5], 114: [3, 4],
}

# ID, NR, ITEM, MATINT, APAGES, ATIME, PROP_REASON, PROP_TAX, OBIK_REASON, OBIK_TAX; DOP_* and RAZN_* are NULL.
# Amounts are exact decimal text. The letters of the reasons 20а, 20б and 5г are Cyrillic.
TAXES = [
    (1, 1, "НОТ.АКТ ЗА ПРОДАЖБА НА НИ", 0, None, None, "8", 0, None, None),
    (1, 2, "ПРЕПИСИ", None, 1, 0, None, None, "6", "1.53"),
    (1, 3, "ИЗГОТВЯНЕ НА НОТ.АКТ", 0, None, None, "20\u0430", 0, None, None),
    (2, 1, "НОТ. АКТ ЗА ДАРЕНИЕ НА НИ", 0, 1, 0, "8", 0, None, None),
    (2, 2, "ПРЕПИСИ", None, 1, 0, None, None, "6", 0),
    (2, 3, "ИЗГОТВЯНЕ НА НОТ.АКТ", None, 1, 0, "20\u0430", 0, None, None),
    (21, 1, "УДОСТОВЕРЯВАНЕ НА СЪДЪРЖАНИЕ", None, 1, None, None, None, "4", "5.11"),
    (22, 1, "НОТАРИАЛНА ПОКАНА", None, 1, None, None, None, "3", "10.23"),
    (25, 1, "УДОСТОВЕРЯВАНЕ НА ДАТА", None, 1, 0, None, None, "5", "2.56"),
    (26, 1, "УДОСТОВЕРЯВАНЕ НА ПОДПИС", None, 1, None, None, None, "5", "2.56"),
    (27, 1, "УДОСТОВЕРЯВАНЕ ВЕРНОСТТА НА ПРЕПИС", None, 1, None, None, None, "6", "1.53"),
    (28, 1, "ДОГОВОР ЗА ПРОДАЖБА НА МПС", 0, None, None, "11", 0, None, None),
    (28, 2, "ИЗГОТВЯНЕ НА ДОКУМЕНТИ", 0, None, None, "20\u0431", 0, None, None),
    (29, 1, "ПЪЛНОМОЩНО ЗА НЕДВИЖИМ ИМОТ", None, 1, 0, None, None, "5\u0433", "5.11"),
    (30, 1, "ПЪЛНОМОЩНО", None, 1, 0, None, None, "5", "2.56"),
    (31, 1, "ДЕКЛАРАЦИЯ ", None, 1, 0, None, None, "5", "2.56"),
    (36, 1, "ДОГОВОР ЗА ДАРЕНИЕ НА МПС", 0, 1, 0, "11", 0, None, None),
    (36, 2, "ИЗГОТВЯНЕ НА ДОКУМЕНТИ", 0, 1, 0, "20\u0431", 0, None, None),
    (77, 1, "ЗАВЕРКА НА ПОДПИС НА ДЕКЛАРАЦИЯ ПО ЧЛ. 264 АЛ. 1  ДОПК", None, 1, 0, None, None, "5\u0433", "5.11"),
    (78, 1, "ЗАВЕРКА НА ПОДПИС НА ДЕКЛАРАЦИЯ ПО ЧЛ. 264 АЛ. 2  ДОПК", None, 1, 0, None, None, "5", "2.56"),
    (79, 1, "ЗАВЕРКА НА ПОДПИС НА ДЕКЛАРАЦИЯ ПО ЧЛ. 25 ЗННД", None, 1, 0, None, None, "5", "2.56"),
    (90, 1, "ДЕКЛАРАЦИЯ", None, 1, 0, None, None, "5", "2.56"),
    (90, 2, "СПРАВКА НБДН", None, 1, 0, "16", "2.56", None, None),
    (91, 1, "ДЕКЛАРАЦИЯ ПО ЧЛ. 33 ОТ ЗС", None, 1, 0, None, None, "5", "2.56"),
    (92, 1, "ДЕКЛАРАЦИЯ ПО ЧЛ. 26 ОТ СК", None, 1, 0, None, None, "5", "2.56"),
    (104, 1, "ДОГОВОР ЗА ЗАМЯНА НА МПС", 0, 1, 0, "11", 0, None, None),
    (104, 2, "ИЗГОТВЯНЕ НА ДОКУМЕНТИ", 0, 1, 0, "20\u0431", 0, None, None),
    (108, 1, "НОТАРИАЛЕН АКТ ЗА ДОБРОВОЛНА ДЕЛБА НА НЕДВИЖИМ ИМОТ", None, 1, 0, "8", 0, None, None),
    (108, 2, "ПРЕПИСИ", None, 1, 0, None, None, "6", "1.53"),
    (108, 3, "ИЗГОТВЯНЕ НА НОТ.АКТ", None, 1, 0, "20\u0430", 0, None, None),
    (109, 1, "НОТАРИАЛЕН АКТ ЗА УЧРЕДЯВАНЕ НА ДОГОВОРНА ИПОТЕКА", None, 1, 0, "8", 0, None, None),
    (109, 2, "ПРЕПИСИ", None, 1, 0, None, None, "6", "1.53"),
    (109, 3, "ИЗГОТВЯНЕ НА НОТ.АКТ", None, 1, 0, "20\u0430", 0, None, None),
    (110, 1, "ДОГОВОР ЗА ДЕЛБА НА МПС", None, 1, 0, "11", 0, None, None),
    (110, 2, "ИЗГОТВЯНЕ НА ДОКУМЕНТИ", None, 1, 0, "20\u0431", 0, None, None),
    (112, 1, "ПЪЛНОМОЩНО ЗА РАЗПОРЕЖДАНЕ/ПРИДОБИВАНЕ НА МПС", None, 1, 0, None, None, "5", "2.56"),
]

# Composite model -> CHILD of NR 1, NR 2
DETAIL = {88: [29, 21], 97: [35, 21], 98: [80, 21], 99: [96, 21], 101: [71, 21], 102: [70, 21], 115: [114, 21]}

# SADARZANIE: the title, except these models; 101 and 102 have none.
CONTENTS_TITLE_AND_BLANK = [1, 2, 3, 26, 27, 28, 29, 30, 31, 33, 34]
CONTENTS_OTHER = {
    88: "УДОСТОВЕРЯВАНЕ НА ПОДПИС И СЪДЪРЖАНИЕ",
    89: "КОНСТАТИВЕН НОТАРИАЛЕН АКТ ПО ОБСТ. ПРОВЕРКА",
    90: "ЗАВЕРКА НА ПОДПИС НА ДЕКЛАРАЦИЯ СПРАВКА В НБДН",
    97: "ДОГОВОР ЗА ПРОДАЖБА НА ДРУЖЕСТВЕНИ ДЯЛОВЕ",
    98: "ДОГОВОР ЗА ПРОДАЖБА НА ПРЕДПРИЯТИЕ",
    99: "ПРОТОКОЛ ОТ ОБЩО СЪБРАНИЕ НА СЪДРУЖНИЦИТЕ",
    115: "ПЪЛНОМОЩНО ЗА ПРИДОБИВАНЕ/РАЗПОРЕЖДАНЕ С ДРУЖЕСТВЕНИ ДЯЛОВЕ",
}
CONTENTS_NONE = [101, 102]

MODEL_COLUMNS = ["ID", "NAME", "GROUP_MODELS", "SADARZANIE", "TAXA", "HAS_DELO", "GROUP_DELO", "GEN_DELO",
                 "HAS_TOMAKT", "GROUP_TOMAKT", "GEN_TOMAKT", "GEN_ZAVID", "FILENAME", "MULTIPLE", "TYPESTAMP",
                 "ENABLED", "CHAMBER_REG", "DOCUMENT", "PREPIS"]
TAX_COLUMNS = ["ID", "NR", "ITEM", "MATINT", "APAGES", "ATIME", "PROP_REASON", "PROP_TAX", "OBIK_REASON",
               "OBIK_TAX", "DOP_REASON", "DOP_TAX", "RAZN_REASON", "RAZN_TAX"]
TAX_AMOUNT_COLUMNS = {"PROP_TAX", "OBIK_TAX", "DOP_TAX", "RAZN_TAX"}


class Blob(bytes):
    """Raw bytes, written as a binary string literal so that no charset conversion touches them."""


class Amount(str):
    """An exact decimal number, written unquoted."""


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, Blob):
        return "x'" + value.hex().upper() + "'"
    if isinstance(value, Amount):
        return str(value)
    if isinstance(value, int):
        return str(value)
    return "'" + value.replace("'", "''") + "'"


def insert(table, columns, values):
    return "INSERT INTO %s (%s) VALUES (%s);" % (table, ", ".join(columns), ", ".join(literal(v) for v in values))


def contents_of(model, name):
    if model in CONTENTS_NONE:
        return None
    text = CONTENTS_OTHER.get(model, name + " " if model in CONTENTS_TITLE_AND_BLANK else name)
    return Blob(text.encode("cp1251"))


def model_rows():
    flags = {model: combination for combination, models in FLAG_COMBINATIONS for model in models}
    rows = []
    for group, titles in TITLES.items():
        for model, name in titles:
            rows.append([model, name, group, contents_of(model, name), None, *flags[model][:7], None,
                         flags[model][7], TYPESTAMP.get(model), 1, CHAMBER_REG.get(model), DOCUMENT.get(model),
                         PREPIS.get(model)])
    return sorted(rows, key=lambda row: row[0])


def tax_rows():
    rows = []
    for entry in TAXES:
        values = list(entry) + [None] * 4
        rows.append([Amount(v) if c in TAX_AMOUNT_COLUMNS and v is not None else v
                     for c, v in zip(TAX_COLUMNS, values)])
    return rows


def encodable(text):
    try:
        text.encode("cp1251")
        return True
    except UnicodeEncodeError:
        return False


def check(models, taxes):
    """Stops on any inconsistency between the tables above before anything is written."""
    problems = []

    def expect(what, actual, wanted):
        if actual != wanted:
            problems.append("%s: %r, expected %r" % (what, actual, wanted))

    ids = [row[0] for row in models]
    expect("model count", len(ids), 107)
    expect("duplicate IDs", len(set(ids)), len(ids))
    expect("unused IDs", sorted(set(range(1, 116)) - set(ids)), [14, 32, 41, 53, 54, 67, 68, 72])
    expect("models per group", [sum(1 for row in models if row[2] == g) for g in range(1, 7)], [36, 12, 45, 9, 3, 2])
    expect("flag combinations cover every model once",
           sorted(m for _, ms in FLAG_COMBINATIONS for m in ms), sorted(ids))
    expect("GEN_TOMAKT differs from HAS_TOMAKT", [r[0] for r in models if r[10] != r[8]], [])
    expect("MULTIPLE models", sorted(r[0] for r in models if r[13] == 1), sorted(DETAIL))
    expect("TYPESTAMP count", len(TYPESTAMP), 28)
    expect("CHAMBER_REG count", len(CHAMBER_REG), 16)
    expect("DOCUMENT count", len(DOCUMENT), 27)
    contents = {row[0]: row[3] for row in models}
    expect("models without contents", sorted(m for m, c in contents.items() if c is None), [101, 102])
    expect("models whose contents is exactly the title",
           sum(1 for row in models if row[3] is not None and row[3] == row[1].encode("cp1251")), 87)
    expect("contents lengths outside 11..100",
           [m for m, c in contents.items() if c is not None and not 11 <= len(c) <= 100], [])
    expect("contents of 8", contents[8].hex().upper(), "CDCED2C0D0C8C0CBC5CD20C0CAD220CFCE20C6D1CA")
    expect("contents of 30", contents[30].hex().upper(), "CFDACBCDCECCCED9CDCE20")
    expect("side rows", sum(len(s) for s in SIDES.values()), 53)
    expect("models with sides", len(SIDES), 36)
    expect("fee item rows", len(taxes), 36)
    expect("models with fee items", len({row[0] for row in taxes}), 23)
    expect("fee item keys", len({(row[0], row[1]) for row in taxes}), len(taxes))
    expect("detail rows", sum(len(c) for c in DETAIL.values()), 14)
    children = [c for cs in DETAIL.values() for c in cs]
    referenced = set(SIDES) | {row[0] for row in taxes} | set(DETAIL) | set(children)
    expect("references to models outside the set", sorted(referenced - set(ids)), [])
    expect("texts outside WIN1251", [row[0] for row in models if not encodable(row[1])]
           + [(row[0], row[1]) for row in taxes if not encodable(row[2])], [])
    if problems:
        sys.exit("make_models_reference.py: " + "; ".join(problems))


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                "models_reference.sql")
    models = model_rows()
    taxes = tax_rows()
    check(models, taxes)
    lines = [
        "/* Reference rows of the standard models set, written by make_models_reference.py; do not edit by hand.",
        "   Run with connection charset UTF8 on a WIN1251 database; SADARZANIE holds WIN1251 bytes as hex. */",
    ]
    lines += [insert("MODELS", MODEL_COLUMNS, row) for row in models]
    lines += [insert("MODELS2SIDES", ["ID", "NR", "SIDE"], [model, nr, side])
              for model in sorted(SIDES) for nr, side in enumerate(SIDES[model], 1)]
    lines += [insert("MODELS2TAXES", TAX_COLUMNS, row) for row in sorted(taxes, key=lambda r: (r[0], r[1]))]
    lines += [insert("MODELS2DETAIL", ["ID", "NR", "CHILD"], [model, nr, child])
              for model in sorted(DETAIL) for nr, child in enumerate(DETAIL[model], 1)]
    lines.append("COMMIT;")
    with open(output, "w", encoding="utf-8", newline="\n") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
