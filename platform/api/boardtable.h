#pragma once

class CardTable;

// The card table of this library; each library defines it with its transport.
CardTable &boardTable();
