/* Independent check of the directive grammar: the 21 rules run by GNU
   bison over a token stream ("code line text" per line on standard input,
   as the engine's scanner produced it). Prints one line per action. */
%{
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int line_counter;
static int yylex(void);
static void yyerror(const char* s) { (void)s; printf("ERROR %d\n", line_counter); }

typedef struct node { char* w; struct node* next; } node;
static node* one(char* w) { node* n = malloc(sizeof *n); n->w = w; n->next = NULL; return n; }
static node* add(node* l, char* w) {
  node* n = one(w); node* t = l;
  if (!l) return n;
  while (t->next) t = t->next;
  t->next = n; return l;
}
static void print_list(node* l) {
  for (int first = 1; l; l = l->next, first = 0) printf("%s%s", first ? "" : " ", l->w);
}
static int bad_pattern(const char* w) { return strchr(w, '\\') != NULL || strcmp(w, "..") == 0; }
%}
%union { char* s; int i; void* l; }
%token TRACE 258 COLON 259 EOL 260 PLUS 261 ILLEGAL 262
%token <s> WORD 263 DIRSPEC 264
%type <i> mark
%type <l> modlist patterns patlist
%%
file: start lines ;
start: %empty ;
lines: lines line | %empty ;
line: dirblock
    | spec
    | TRACE EOL { printf("TRACE\n"); }
    | EOL
    | error EOL
    | ILLEGAL { printf("ILLEGAL %d\n", line_counter); }
    ;
dirblock: DIRSPEC { printf("DIR %s\n", $1); } ;
spec: mark modlist EOL { printf("SPEC %s ", $1 ? "+" : "-"); print_list($2); printf("\n"); }
    | mark modlist COLON patterns EOL {
        printf("SPEC %s ", $1 ? "+" : "-"); print_list($2);
        if ($4) { printf(" : "); print_list($4); }
        printf("\n"); }
    ;
mark: PLUS { $$ = 1; } | %empty { $$ = 0; } ;
modlist: modlist WORD { $$ = $2[0] == '-' ? add($1, $2) : $1; }
       | WORD { $$ = one($1); }
       ;
patterns: patlist { $$ = $1; } | %empty { $$ = NULL; } ;
patlist: patlist WORD { $$ = bad_pattern($2) ? $1 : add($1, $2); }
       | WORD { $$ = bad_pattern($1) ? NULL : one($1); }
       ;
%%
static int yylex(void) {
  static char buf[2048];
  if (!fgets(buf, sizeof buf, stdin)) return 0;
  char* p = buf;
  int code = (int)strtol(p, &p, 10);
  line_counter = (int)strtol(p, &p, 10);
  if (*p == ' ') ++p;
  size_t n = strlen(p);
  if (n && p[n - 1] == '\n') p[--n] = '\0';
  yylval.s = strdup(p);
  return code;
}
int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  int r = yyparse();
  printf(r == 0 ? "ACCEPT\n" : "ABORT\n");
  return 0;
}
