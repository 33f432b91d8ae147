#!/usr/bin/perl
# test-summary.pl RESULTS.xml: one line from ctest's JUnit file: how many tests passed, were
# skipped and failed, and why each skipped test, or skipped case inside a test, did not run
# (GoogleTest's skip message, or the first line of a skipped script's output).
# With ECHO_SKIPS_ALLOWED=FILE (as CI sets it) a skip that FILE does not allow is an error: each
# one is named and the exit status is 1. FILE has one entry a line: a name pattern (`*` stands
# for any characters; it must match the whole name of the test or case), then why that skip is
# acceptable. Blank lines and lines starting with # are ignored.
use strict;
use warnings;

my $file = shift or die "usage: $0 RESULTS.xml\n";
open(my $in, '<', $file) or die "$file: $!\n";
my $xml = do { local $/; <$in> };
my %entity = (lt => '<', gt => '>', amp => '&', quot => '"', apos => "'");
sub text { my $t = shift; $t =~ s/&(lt|gt|amp|quot|apos);/$entity{$1}/g; $t =~ s/&#(\d+);/chr($1)/ge; $t }

# The allowed skips, as [pattern, reason]; none unless asked for.
my @allowed;
my $allowed_file = $ENV{ECHO_SKIPS_ALLOWED} // '';
if ($allowed_file ne '') {
  open(my $list, '<', $allowed_file) or die "ECHO_SKIPS_ALLOWED: $allowed_file: $!\n";
  while (my $line = <$list>) {
    next if $line =~ /^\s*(#|$)/;
    my ($pattern, $reason) = $line =~ /^\s*(\S+)\s+(\S.*?)\s*$/
      or die "$allowed_file:$.: an entry is a name pattern and its reason\n";
    my $re = join '.*', map { quotemeta } split /\*/, $pattern, -1;
    push @allowed, [qr/^$re$/, $reason];
  }
}

# Each case GoogleTest skipped, with the message between "Skipped" and its "[  SKIPPED ]".
sub skipped_cases {
  my @cases;
  while ($_[0] =~ /: Skipped\n(.*?)\[  SKIPPED \] (\S+)/sg) {
    my ($why, $case) = ($1, $2);
    $why =~ s/\s+/ /g;
    $why =~ s/^ | $//g;
    push @cases, [$case, $why eq '' ? 'no reason given' : $why];
  }
  return @cases;
}

my ($passed, $skipped, $failed) = (0, 0, 0);
my (@reasons, @unexpected);
# A skip, as the summary names it; noted when the list, if there is one, does not allow it.
sub skip {
  my ($name, $shown) = @_;
  push @reasons, $shown;
  push @unexpected, $shown if $allowed_file ne '' && !grep { $name =~ $_->[0] } @allowed;
}
while ($xml =~ /<testcase name="([^"]*)"[^>]*status="([^"]*)"[^>]*>(.*?)<\/testcase>/sg) {
  my ($name, $status, $body) = (text($1), $2, $3);
  my $out = $body =~ /<system-out>(.*?)<\/system-out>/s ? text($1) : '';
  my @cases = skipped_cases($out);
  if ($status eq 'fail') {
    $failed++;
  } elsif ($status eq 'run') {
    $passed++;
    skip($_->[0], "$name: $_->[0] ($_->[1])") for @cases;  # a whole program run as one test
  } else {
    $skipped++;
    if (@cases) {
      skip($_->[0], "$_->[0] ($_->[1])") for @cases;
    } else {
      my ($first) = grep { /\S/ } split /\n/, $out;
      skip($name, "$name (" . ($first // $status) . ")");
    }
  }
}
print "Tests: $passed passed, $skipped skipped, $failed failed",
  (@reasons ? '; did not run: ' . join('; ', @reasons) : '; every test ran'), "\n";
if (@unexpected) {
  print STDERR "error: skipped, and not allowed by $allowed_file: ", join('; ', @unexpected), "\n";
  exit 1;
}
